// SOOD datagrams as they arrive on port 9003 from anyone on the LAN.
#include <cstddef>
#include <cstdint>
#include <span>

#include "renderers/raat/sood_datagram.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto fields = corvane::raat::parse_sood_fields(datagram);
  for (const auto& [name, value] : fields) {
    if (name.empty() || name.size() > 255 || value.size() > size) __builtin_trap();
  }
  (void)corvane::raat::parse_sood_response(datagram);
  (void)corvane::upnp::sood_record_from_reply(datagram, "10.0.0.2", "fuzz", corvane::upnp::SoodReplyLog::Scan);
  return 0;
}
