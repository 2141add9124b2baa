// The cover probe's image sniffing on any bytes: the answer comes from the first twelve bytes
// alone, and a format it names has that format's signature at the start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "lib/vips/image_format.hpp"

namespace {

constexpr std::size_t kDecisiveBytes = 12;

bool starts_with(std::span<const std::uint8_t> bytes, const char* signature, std::size_t at = 0) {
  const std::size_t length = std::strlen(signature);
  return bytes.size() >= at + length && std::memcmp(bytes.data() + at, signature, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::vips::Format;
  const std::span<const std::uint8_t> bytes(data, size);
  const Format format = corvane::vips::detect_format(bytes);

  // Exactly the decisive bytes, in a buffer of their own size: a read past them would show here.
  const std::vector<std::uint8_t> head(data, data + std::min(size, kDecisiveBytes));
  if (corvane::vips::detect_format(head) != format) std::abort();

  switch (format) {
    case Format::Jpeg: if (!starts_with(bytes, "\xFF\xD8\xFF")) std::abort(); break;
    case Format::Png: if (!starts_with(bytes, "\x89PNG\r\n\x1A\n")) std::abort(); break;
    case Format::Webp: if (!starts_with(bytes, "RIFF") || !starts_with(bytes, "WEBP", 8)) std::abort(); break;
    case Format::Gif: if (!starts_with(bytes, "GIF87a") && !starts_with(bytes, "GIF89a")) std::abort(); break;
    case Format::Bmp: if (!starts_with(bytes, "BM")) std::abort(); break;
    case Format::Unknown: break;
  }
  return 0;
}
