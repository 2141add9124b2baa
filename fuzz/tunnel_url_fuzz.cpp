// A line of the tunnel client's output: a URL picked from it is an https URL under the quick-tunnel
// domain, taken from the line itself, with no white space, frame bar, "/stream/" path or
// trailing slash left in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/tunnel_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto url = corvane::tunnel::extract_tunnel_url(line, "tunnel.test");
  if (!url) return 0;
  if (!url->starts_with("https://") || url->find(".tunnel.test") == std::string::npos) std::abort();
  if (url->find_first_of(" \t\r\n|") != std::string::npos || url->find("/stream/") != std::string::npos) std::abort();
  if (url->ends_with('/') || line.find(*url) == std::string::npos) std::abort();
  return 0;
}
