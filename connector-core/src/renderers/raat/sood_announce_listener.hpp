#pragma once
// The SOOD announce listener: reads what Roon Ready endpoints send to 239.255.90.90:9003 for
// the life of the process, completing renderers known at the sender's address and
// registering new endpoints.

#include <chrono>
#include <memory>

namespace corvane::upnp {

struct DiscoveryContext;
struct SoodSocket;

// A sender is handled as a possible new device at most this often; anyone on the LAN can send
// to the group, and each new device costs a registration and follow-up probes.
inline constexpr std::chrono::seconds kSoodNewDeviceInterval{5};
// Senders remembered for that limit; a flood of addresses beyond it is refused, not admitted.
inline constexpr std::size_t kSoodSenderMemory = 256;

void start_sood_announce_listener_task(const DiscoveryContext& context, std::shared_ptr<SoodSocket> socket);

}  // namespace corvane::upnp
