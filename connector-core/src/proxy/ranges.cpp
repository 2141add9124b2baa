#include "proxy/ranges.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "proxy/request.hpp"

namespace corvane::proxy {
namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FileByteRange whole_file(std::uint64_t size) {
  FileByteRange range;
  range.kind = FileByteRange::Kind::whole;
  range.first = 0;
  range.last = size == 0 ? 0 : size - 1;
  range.length = size;
  return range;
}

FileByteRange unsatisfiable(std::uint64_t size) {
  FileByteRange range;
  range.kind = FileByteRange::Kind::unsatisfiable;
  range.content_range = fmt::format("bytes */{}", size);
  return range;
}

FileByteRange partial(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  FileByteRange range;
  range.kind = FileByteRange::Kind::partial;
  range.first = first;
  range.last = last;
  range.length = last - first + 1;
  range.content_range = fmt::format("bytes {}-{}/{}", first, last, size);
  return range;
}

}  // namespace

std::string_view FileByteRange::status_line() const {
  switch (kind) {
    case Kind::whole: return "HTTP/1.1 200 OK";
    case Kind::partial: return "HTTP/1.1 206 Partial Content";
    case Kind::unsatisfiable: return "HTTP/1.1 416 Range Not Satisfiable";
  }
  return "HTTP/1.1 200 OK";
}

std::uint16_t FileByteRange::status() const {
  switch (kind) {
    case Kind::whole: return 200;
    case Kind::partial: return 206;
    case Kind::unsatisfiable: return 416;
  }
  return 200;
}

FileByteRange parse_file_byte_range(const std::optional<std::string>& range_header, std::uint64_t file_size) {
  if (file_size == 0 || !range_header) return whole_file(file_size);
  const std::string_view value = ascii::trim(*range_header);
  if (!value.starts_with("bytes=")) return whole_file(file_size);
  const std::string_view spec = ascii::trim(value.substr(6));
  // Several ranges would need a multipart reply; ignoring the header is the allowed answer.
  if (spec.find(',') != std::string_view::npos) return whole_file(file_size);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return unsatisfiable(file_size);
  const std::string_view first_text = ascii::trim(spec.substr(0, dash));
  const std::string_view last_text = ascii::trim(spec.substr(dash + 1));

  if (first_text.empty()) {
    const auto suffix = parse_decimal(last_text);
    if (!suffix || *suffix == 0) return unsatisfiable(file_size);
    const std::uint64_t count = std::min(*suffix, file_size);
    return partial(file_size - count, file_size - 1, file_size);
  }
  const auto first = parse_decimal(first_text);
  if (!first) return unsatisfiable(file_size);
  std::uint64_t last = file_size - 1;
  if (!last_text.empty()) {
    const auto parsed_last = parse_decimal(last_text);
    if (!parsed_last || *parsed_last < *first) return unsatisfiable(file_size);
    last = std::min(*parsed_last, file_size - 1);
  }
  if (*first >= file_size) return unsatisfiable(file_size);
  return partial(*first, last, file_size);
}

bool is_allowed_audio_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 17> kAllowed = {
      "flac", "alac", "aiff", "aifc", "aif", "wav", "mp3", "aac", "m4a",
      "ogg",  "opus", "wma",  "ape",  "wv",  "mqa", "dsf", "dff"};
  const std::string extension = std::filesystem::path(std::string(path)).extension().string();
  if (extension.size() < 2) return false;
  const std::string lowered = ascii::lower(std::string_view(extension).substr(1));
  return std::find(kAllowed.begin(), kAllowed.end(), lowered) != kAllowed.end();
}

}  // namespace corvane::proxy
