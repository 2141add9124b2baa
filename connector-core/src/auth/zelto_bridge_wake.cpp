#include "auth/zelto_bridge_wake.hpp"

#include "logging/logging.hpp"

namespace corvane::zelto_bridge_wake {
namespace {

constexpr std::string_view kWakeTarget = "corvane_connector_core::zelto_bridge_wake";

}  // namespace

void signal(BridgeWake& wake, std::string_view reason) {
  CORVANE_LOG_INFO(kWakeTarget, "[ZELTO] auth lifecycle signal reason={}", reason);
  wake.sender.send_modify([](std::uint64_t& count) { ++count; });
}

std::uint64_t wake_count(BridgeWake& wake) { return wake.sender.get(); }

watch::Receiver<std::uint64_t> subscribe(BridgeWake& wake) { return wake.sender.subscribe(); }

}  // namespace corvane::zelto_bridge_wake
