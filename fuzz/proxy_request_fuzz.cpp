// libFuzzer target: the proxy's request-head reader, its request-text lookups and the Range
// header parser, fed arbitrary bytes as they would arrive on the socket.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/log_sanitizer.hpp"
#include "proxy/ranges.hpp"
#include "proxy/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::proxy;
  const std::string_view received(reinterpret_cast<const char*>(data), size);

  const HeadScan scan = scan_request_head(received);
  if (scan.state == HeadScan::State::complete && scan.head_length > received.size()) std::abort();
  const std::string_view head =
      scan.state == HeadScan::State::complete ? received.substr(0, scan.head_length) : received;
  const std::string_view body = scan.state == HeadScan::State::complete ? received.substr(scan.head_length) : "";
  if (const auto length = request_body_length(head); length.ok() && *length > kMaxRequestBodyBytes) std::abort();

  const Request request = parse_request(head, body);
  (void)query_param(request.query, "size");
  (void)parse_query_params(request.query);
  (void)corvane::log_sanitizer::redact_request_line(request.request_line);
  (void)corvane::log_sanitizer::redact_stream_url(request.target);
  const auto range_header = http_header_value(request.text, "range");

  // The file size comes from the input too, so ranges meet sizes at every edge.
  std::uint64_t file_size = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) file_size = (file_size << 8) | data[i];
  for (const std::uint64_t size_case : {file_size, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}}) {
    const FileByteRange range = parse_file_byte_range(range_header, size_case);
    if (range.kind == FileByteRange::Kind::partial) {
      if (range.first > range.last || range.last >= size_case || range.length != range.last - range.first + 1) {
        std::abort();
      }
    }
    if (range.kind == FileByteRange::Kind::whole && range.length != size_case) std::abort();
  }
  (void)parse_file_byte_range(std::string(received), file_size);
  return 0;
}
