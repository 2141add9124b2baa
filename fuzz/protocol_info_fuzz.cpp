// Sink protocolInfo lists as a renderer's GetProtocolInfo answer gives them: items split at
// commas, then parsed and matched, and read for the LPCM rates that carry DoP.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "renderers/capabilities/network_dsd_ladder.hpp"
#include "upnp/protocol_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t at = text.find(','); at != std::string::npos; at = text.find(',', start)) {
    items.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  items.push_back(text.substr(start));
  using namespace corvane::renderer_capabilities;
  const auto caps = parse_protocol_info(items);
  for (const char* mime : {"audio/flac", "audio/x-wav", "audio/dsd", "audio/mpeg"}) {
    (void)pick_protocol_info(mime, caps, items);
  }
  (void)renderer_supported_mime_count(std::nullopt, items);
  (void)network_dsd_ladder::supports_dop_carrier(caps, items, 2822400);
  (void)network_dsd_ladder::supports_dop_carrier(std::nullopt, items, 5644800);
  return 0;
}
