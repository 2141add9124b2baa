#include "lib/icu/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace corvane::icu {
namespace {

bool to_utf16(std::string_view utf8, std::u16string& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<std::int32_t>(utf8.size()),
                       0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.assign(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, &length, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  return !U_FAILURE(status);
}

bool to_utf8(const std::u16string& utf16, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(utf16.data()),
              static_cast<std::int32_t>(utf16.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  out.assign(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, reinterpret_cast<const UChar*>(utf16.data()),
              static_cast<std::int32_t>(utf16.size()), &status);
  return !U_FAILURE(status);
}

// Runs an ICU UTF-16 transform that reports the needed size on overflow.
template <typename Transform>
bool transform_utf16(const std::u16string& in, std::u16string& out, Transform transform) {
  out.assign(in.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = transform(reinterpret_cast<UChar*>(out.data()),
                                  static_cast<std::int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = transform(reinterpret_cast<UChar*>(out.data()), length, &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(length));
  return true;
}

// Decodes the code point at `i` and advances `i` past it; an invalid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t offset = static_cast<std::int32_t>(i);
  UChar32 cp = 0;
  U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), cp);
  i = static_cast<std::size_t>(offset);
  return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

}  // namespace

std::string nfkc(std::string_view utf8) {
  std::u16string wide;
  if (!to_utf16(utf8, wide)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(utf8);
  std::u16string normalized;
  const bool ok = transform_utf16(wide, normalized, [&](UChar* dest, std::int32_t capacity,
                                                        UErrorCode* error) {
    return unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(wide.data()),
                            static_cast<std::int32_t>(wide.size()), dest, capacity, error);
  });
  std::string out;
  if (!ok || !to_utf8(normalized, out)) return std::string(utf8);
  return out;
}

std::string to_lower(std::string_view utf8) {
  std::u16string wide;
  if (!to_utf16(utf8, wide)) return std::string(utf8);
  std::u16string lowered;
  const bool ok = transform_utf16(wide, lowered, [&](UChar* dest, std::int32_t capacity,
                                                     UErrorCode* error) {
    return u_strToLower(dest, capacity, reinterpret_cast<const UChar*>(wide.data()),
                        static_cast<std::int32_t>(wide.size()), "", error);
  });
  std::string out;
  if (!ok || !to_utf8(lowered, out)) return std::string(utf8);
  return out;
}

std::string to_upper(std::string_view utf8) {
  std::u16string wide;
  if (!to_utf16(utf8, wide)) return std::string(utf8);
  std::u16string raised;
  const bool ok = transform_utf16(wide, raised, [&](UChar* dest, std::int32_t capacity, UErrorCode* error) {
    return u_strToUpper(dest, capacity, reinterpret_cast<const UChar*>(wide.data()),
                        static_cast<std::int32_t>(wide.size()), "", error);
  });
  std::string out;
  if (!ok || !to_utf8(raised, out)) return std::string(utf8);
  return out;
}

bool is_white_space(char32_t code_point) {
  // Trimming runs over every catalogue text: ASCII, nearly all of it, is answered here. Its
  // White_Space members are tab to carriage return and space.
  if (code_point < 0x80) return code_point == U' ' || (code_point >= U'\t' && code_point <= U'\r');
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_text = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const bool space = is_white_space(next_code_point(utf8, i));
    if (space) continue;
    if (!seen_text) begin = start;
    seen_text = true;
    end = i;
  }
  return seen_text ? utf8.substr(begin, end - begin) : std::string_view();
}

std::string collapse_white_space(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    if (is_white_space(next_code_point(utf8, i))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(utf8.substr(start, i - start));
  }
  return out;
}

}  // namespace corvane::icu
