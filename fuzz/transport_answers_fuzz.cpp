// Transport, position and volume answers as a renderer sends them, and the track metadata
// inside them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "renderers/upnp/transport_queries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::soap::transport_state_from_response(text);
  (void)corvane::soap::position_info_from_response(text);
  (void)corvane::soap::volume_from_response(text);
  (void)corvane::soap::parse_didl_title_artist(text);
  (void)corvane::soap::device_ip_from_url(text);
  return 0;
}
