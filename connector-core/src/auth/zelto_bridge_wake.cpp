#include "auth/zelto_bridge_wake.hpp"

#include "logging/logging.hpp"

namespace corvane::zelto_bridge_wake {
namespace {

constexpr std::string_view kWakeTarget = "corvane_connector_core::zelto_bridge_wake";

// The sender lives for the whole run, so receivers never see the channel closed.
watch::Sender<std::uint64_t>& wake_sender() {
  static watch::Sender<std::uint64_t> sender = watch::channel<std::uint64_t>(0).first;
  return sender;
}

}  // namespace

void signal(std::string_view reason) {
  CORVANE_LOG_INFO(kWakeTarget, "[ZELTO] auth lifecycle signal reason={}", reason);
  wake_sender().send_modify([](std::uint64_t& count) { ++count; });
}

std::uint64_t wake_count() { return wake_sender().get(); }

watch::Receiver<std::uint64_t> subscribe() { return wake_sender().subscribe(); }

}  // namespace corvane::zelto_bridge_wake
