#include "lib/vips/image_format.hpp"

#include <algorithm>
#include <string_view>

namespace corvane::vips {
namespace {

bool holds_signature_at(std::span<const std::uint8_t> bytes, std::string_view signature, std::size_t at = 0) {
  if (bytes.size() < at || bytes.size() - at < signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

Format detect_format(std::span<const std::uint8_t> bytes) {
  if (holds_signature_at(bytes, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (holds_signature_at(bytes, "\x89PNG\r\n\x1A\n")) return Format::Png;
  if (holds_signature_at(bytes, "RIFF") && holds_signature_at(bytes, "WEBP", 8)) return Format::Webp;
  if (holds_signature_at(bytes, "GIF87a") || holds_signature_at(bytes, "GIF89a")) return Format::Gif;
  if (holds_signature_at(bytes, "BM")) return Format::Bmp;
  return Format::Unknown;
}

}  // namespace corvane::vips
