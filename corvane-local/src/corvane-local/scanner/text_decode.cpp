#include "corvane-local/scanner/text_decode.hpp"

#include <array>

#include "common/utf8.hpp"

namespace corvane::local::scanner::text {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) { return utf8::to_valid_utf8(bytes); }

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf16_to_utf8(std::span<const std::uint8_t> bytes, bool little_endian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  const auto unit_at = [&](std::size_t k) -> std::uint32_t {
    const std::uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return little_endian ? (a | (b << 8)) : ((a << 8) | b);
  };
  for (std::size_t k = 0; k < units; ++k) {
    const std::uint32_t unit = unit_at(k);
    if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < units) {
      const std::uint32_t next = unit_at(k + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++k;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

namespace {

// The length of the White_Space character at the start of `text`, or 0.
std::size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  const auto c0 = static_cast<unsigned char>(t[0]);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (t.size() >= 2 && c0 == 0xC2) {
    const auto c1 = static_cast<unsigned char>(t[1]);
    if (c1 == 0x85 || c1 == 0xA0) return 2;
  }
  if (t.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(t[1]);
    const auto c2 = static_cast<unsigned char>(t[2]);
    if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t space_at_end(std::string_view t) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (t.size() >= length && space_at_start(t.substr(t.size() - length)) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_nul(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace corvane::local::scanner::text
