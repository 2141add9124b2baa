#pragma once
// The byte range of a file that a Range header asks for, and which local files the proxy
// serves at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy {

struct FileByteRange {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;           // bytes to send
  std::optional<std::string> content_range;  // "bytes 100-999/1000", or "bytes */1000" when unsatisfiable

  // "HTTP/1.1 200 OK", "HTTP/1.1 206 Partial Content" or "HTTP/1.1 416 Range Not Satisfiable".
  std::string_view status_line() const;
  // 200, 206 or 416, as in the status line.
  std::uint16_t status() const;
};

// RFC 9110 single byte ranges: "a-b", "a-" and the suffix "-n". A start at or past the end,
// a zero suffix or a malformed bytes range is unsatisfiable. A header of another unit, or a
// list of several ranges, is ignored and the whole file is served.
FileByteRange parse_file_byte_range(const std::optional<std::string>& range_header, std::uint64_t file_size);

// Case-insensitive test of the path's extension against the audio formats the proxy serves.
bool is_allowed_audio_extension(std::string_view path);

}  // namespace corvane::proxy
