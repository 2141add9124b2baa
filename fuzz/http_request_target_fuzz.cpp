// LOCATION texts as peers announce them, read for the request a description fetch sends: the
// host must be an address, the port in range, and nothing a peer wrote may reach the request
// line or the Host header as a blank or a control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/url_reference.hpp"

namespace {

bool has_blank_or_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto target = corvane::upnp::http_request_target(url);
  if (!target) return 0;
  if (target->port == 0 || target->address.empty() || target->target.empty() || target->target.front() != '/') {
    __builtin_trap();
  }
  if (has_blank_or_control(target->target) || has_blank_or_control(target->host_header)) __builtin_trap();
  return 0;
}
