#include "paths.hpp"

#include <cstdint>

namespace corvane::local::paths {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t valid_sequence_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence_length(bytes);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::string canonical_path_key(std::string_view path) {
  return std::string(without_trailing_slashes(path));
}

std::string storage_path_string(const std::filesystem::path& path) {
  return storage_path_string_from_lossy(utf8_lossy(path.native()));
}

std::string storage_path_string_from_lossy(std::string_view path) { return std::string(path); }

std::string parent_canonical_key(std::string_view key) {
  const std::string_view trimmed = without_trailing_slashes(key);
  if (trimmed.empty()) return {};
  const std::filesystem::path parent = std::filesystem::path(std::string(trimmed)).parent_path();
  const std::string parent_text = parent.native();
  if (!parent_text.empty() && parent_text != ".") return utf8_lossy(parent_text);
  return std::string(trimmed);
}

}  // namespace corvane::local::paths
