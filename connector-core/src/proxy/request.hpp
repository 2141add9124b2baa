#pragma once
// Reading of one HTTP/1.1 request: where its head ends, how long its body is, and the small
// lookups the routes make on the request text. Plain functions over text, no I/O.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The same, looking for the blank line only from `from` on (bytes before it were scanned
// already and held no end).
HeadScan scan_request_head_from(std::string_view received, std::size_t from,
                                std::size_t max_head = kMaxRequestHeadBytes);

// The body length the head announces: 0 without a Content-Length. Fails on a malformed or
// conflicting Content-Length, on any Transfer-Encoding, and over `max_body`.
Result<std::size_t> request_body_length(std::string_view head, std::size_t max_body = kMaxRequestBodyBytes);

// A header line of the head: the text before its colon and the trimmed text after it, as
// places in the request text.
struct HeaderField {
  std::size_t name_at = 0;
  std::size_t name_size = 0;
  std::size_t value_at = 0;
  std::size_t value_size = 0;
};

struct Request {
  std::string text;          // head and body, as UTF-8 with invalid sequences replaced
  std::string request_line;  // first line, without its line end
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::string body;  // what follows the blank line
  // Every line of the head after the request line that has a colon, in order.
  std::vector<HeaderField> fields;
  // What the head announces about the body, as `request_body_length` answers it.
  Result<std::size_t> announced_body_length = std::size_t{0};

  // The value of the first header line named `name` (ASCII case ignored), trimmed; answers
  // as `http_header_value` over the request text.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Reads a complete head in one walk: request line, header fields and announced body length.
Request parse_request_head(std::string_view head, std::size_t max_body = kMaxRequestBodyBytes);
// Appends the body that followed the head.
void attach_request_body(Request& request, std::string_view body);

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

// "%" and two hex digits become that byte; any other "%", and "+", stay as they are. When the
// bytes decoded are no UTF-8, the text undecoded.
std::string percent_decoded_or_raw(std::string_view raw);

}  // namespace corvane::proxy
