// GetProtocolInfo and OpenHome Insert answers as a renderer sends them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "renderers/openhome/openhome_playlist.hpp"
#include "renderers/upnp/get_protocol_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)corvane::soap::parse_sink_protocols(text);
  (void)corvane::openhome::new_id_of_insert_answer(text);
  (void)corvane::openhome::uri_for_log(text);
  return 0;
}
