// libFuzzer target: the one walk over a request head that the listener makes, checked against
// the text lookups it replaces: the same header values (body lines included), the same body
// length or refusal, the same request line parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proxy;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const HeadScan scan = scan_request_head(received);
  // Scanning in pieces finds the same end as scanning at once.
  for (std::size_t from = 0; from <= received.size(); from += 7) {
    const HeadScan later = scan_request_head_from(received, from);
    const HeadScan prefix = scan_request_head(received.substr(0, from));
    if (prefix.state == HeadScan::State::incomplete &&
        (later.state != scan.state || later.head_length != scan.head_length)) {
      std::abort();
    }
  }
  const std::string_view head = scan.state == HeadScan::State::complete ? received.substr(0, scan.head_length) : received;
  const std::string_view body = scan.state == HeadScan::State::complete ? received.substr(scan.head_length) : "";

  const Request request = parse_request(head, body);
  for (const std::string_view name : {"range", "Origin", "if-none-match", "content-length", "x", ""}) {
    const auto expected = http_header_value(request.text, name);
    const auto found = request.header(name);
    if (expected.has_value() != found.has_value()) std::abort();
    if (found && *expected != *found) std::abort();
  }
  const auto length = request_body_length(head);
  if (length.ok() != request.announced_body_length.ok()) std::abort();
  if (length.ok() && *length != *request.announced_body_length) std::abort();
  if (!length.ok() && length.error().message != request.announced_body_length.error().message) std::abort();
  for (const HeaderField& field : request.fields) {
    if (field.name_at + field.name_size > request.text.size() || field.value_at + field.value_size > request.text.size()) {
      std::abort();
    }
  }
  if (!request.target.starts_with(request.path)) std::abort();
  return 0;
}
