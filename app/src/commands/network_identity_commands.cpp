// The network the computer is on, and the two network commands that only another operating
// system gives a body.
#include <nlohmann/json.hpp>

#include "commands/command_bodies.hpp"
#include "logging/logging.hpp"
#include "net/network_identity.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kNetworkIdentityTarget = "corvane_connector::commands";

std::string ssid_debug_text(const std::optional<std::string>& ssid) {
  return ssid ? "Some(" + nlohmann::json(*ssid).dump() + ")" : std::string("None");
}

}  // namespace

void get_network_id(CommandInvocation& invocation, const CommandArgs&) {
  // The Wi-Fi name waits for the kernel's answer.
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "get-network-id", [invocation = std::move(invocation)] {
    auto identity = network_identity::detect_network_identity();
    if (!identity) return invocation.answer.reject(identity.error().message);
    CORVANE_LOG_INFO(kNetworkIdentityTarget, "[get_network_id] gateway={} network_id={} ssid={}", identity->gateway_ip,
                     identity->network_id, ssid_debug_text(identity->ssid));
    // Keys in alphabetical order, as nlohmann::json keeps them.
    nlohmann::json answer = {{"gateway_ip", identity->gateway_ip}, {"network_id", identity->network_id}};
    answer["ssid"] = identity->ssid ? nlohmann::json(*identity->ssid) : nlohmann::json(nullptr);
    invocation.answer.resolve(answer);
  });
}

void refresh_windows_network_discovery(CommandInvocation& invocation, const CommandArgs&) { invocation.answer.resolve(nullptr); }

void repair_windows_firewall_access(CommandInvocation& invocation, const CommandArgs&) {
  invocation.answer.reject("Windows firewall repair is only available on Windows");
}

}  // namespace corvane::app::commands
