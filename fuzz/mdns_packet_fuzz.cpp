// Multicast DNS answers from the link, then the browse state they feed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/mdns_packet.hpp"
#include "discovery/mdns_resolver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = corvane::mdns_browser::parse_mdns_packet(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  if (message->records.size() > corvane::mdns_browser::kMaxMdnsRecords) __builtin_trap();
  for (const auto& record : message->records) {
    if (record.name.size() > 256 || record.target.size() > 256) __builtin_trap();
  }
  corvane::mdns_browser::MdnsResolver resolver{"_raop._tcp.local."};
  (void)resolver.accept(*message);
  (void)resolver.hosts_without_address();
  return 0;
}
