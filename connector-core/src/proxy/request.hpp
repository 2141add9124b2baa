#pragma once
// Reading of one HTTP/1.1 request: where its head ends, how long its body is, and the small
// lookups the routes make on the request text. Plain functions over text, no I/O.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::proxy {

// The largest request head the proxy reads.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
// The largest request body the proxy reads (control routes take small JSON bodies).
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

struct HeadScan {
  enum class State { incomplete, complete, too_large };
  State state = State::incomplete;
  std::size_t head_length = 0;  // through the blank line, when complete
};

// Looks for the blank line that ends the head (CR LF CR LF, or LF LF) within the first
// `max_head` bytes of `received`.
HeadScan scan_request_head(std::string_view received, std::size_t max_head = kMaxRequestHeadBytes);

// The body length the head announces: 0 without a Content-Length. Fails on a malformed or
// conflicting Content-Length, on any Transfer-Encoding, and over `max_body`.
Result<std::size_t> request_body_length(std::string_view head, std::size_t max_body = kMaxRequestBodyBytes);

struct Request {
  std::string text;          // head and body, as UTF-8 with invalid sequences replaced
  std::string request_line;  // first line, without its line end
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string body;  // what follows the blank line
};

// Splits the received bytes (a complete head, then the body) into the request's parts.
Request parse_request(std::string_view head, std::string_view body);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Value of the first "key=value" piece of the query with exactly this key, unchanged.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// Value (trimmed) of the first line after the request line that starts, ignoring ASCII case,
// with the name and a colon.
std::optional<std::string> http_header_value(std::string_view request_text, std::string_view name);

// Every piece of the query, trimmed, values percent-decoded; the last of a repeated key wins.
std::map<std::string, std::string> parse_query_params(std::string_view query);

}  // namespace corvane::proxy
