// Pinned renderer addresses, adding a renderer by address, the local-network warm-up burst and the
// local transport bridge.
#include <sys/types.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "advance/active_zone_heal.hpp"
#include "auth/auth_process_state.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/ascii.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_health.hpp"
#include "discovery/discovery_recovery.hpp"
#include "discovery/ssdp_sockets.hpp"
#include "local_transport_bridge.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "net/address_scope.hpp"
#include "net/lan_address.hpp"
#include "net/network_interfaces.hpp"
#include "net/port_holder.hpp"
#include "registry/renderer_list.hpp"
#include "renderers/program_probes.hpp"
#include "renderers/upnp/manual_add.hpp"
#include "service_control/instance_guard.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "transport/bridge_checks.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kNetworkCommandsTarget = "corvane_connector::commands";
constexpr std::string_view kInstanceGuardTarget = "corvane_connector::network_seams";

// The pinned file feeds unicast probes, URLs and connects on every discovery cycle: only a
// plain IPv4 address (blanks around it allowed) is kept, in its canonical form.
Result<std::vector<std::string>> pinned_addresses_from(const nlohmann::json& value) {
  if (!value.is_array()) return fail("ips must be a list of IPv4 addresses");
  std::vector<std::string> addresses;
  for (const auto& entry : value) {
    if (!entry.is_string()) return fail("ips must be a list of IPv4 addresses");
    const auto& text = entry.get_ref<const std::string&>();
    const auto address = network_interfaces::Ipv4Address::parse(ascii::trim(text));
    if (!address) {
      return fail(fmt::format("not an IPv4 address: \"{}\"", log_sanitizer::escape_control_bytes(text)));
    }
    addresses.push_back(address->to_string());
  }
  return addresses;
}

constexpr std::string_view kManualAddUnavailable =
    "renderer discovery is still starting: {} was not probed, try again in a moment";
constexpr int kRecoveryScans = 3;

// One discovery cycle, waited for; its error text or (found anything).
Result<bool> run_one_cycle(const upnp::DiscoveryContext& context) {
  auto outcome = std::make_shared<std::promise<Result<upnp::CycleOutcome>>>();
  auto future = outcome->get_future();
  upnp::run_discovery(context, nullptr, nullptr, upnp::DiscoveryScanProfile::Aggressive, std::nullopt,
                      [outcome](Result<upnp::CycleOutcome> done) { outcome->set_value(std::move(done)); });
  auto done = future.get();
  if (!done) return std::move(done).error();
  return done->first != 0 || done->second;
}

// The instance guard on the proxy's canonical port: a silent GUI copy of ours is ended, nothing
// else is touched.
void reclaim_canonical_proxy_port(pid_t self, const instance_liveness::OwnHandoff& own_handoff) {
  const auto reclaim = instance_guard::reclaim_canonical_proxy_port(static_cast<std::uint32_t>(self),
                                                                     instance_guard::real_probes(false, own_handoff));
  CORVANE_LOG_INFO(kInstanceGuardTarget, "[InstanceGuard] reclaim before rediscovery: {}",
                   instance_guard::outcome_name(reclaim.outcome));
}

// What the app's discovery runs with; nothing before discovery starts or without an app.
std::shared_ptr<const upnp::DiscoveryContext> running_discovery(const CommandContext& context) {
  return context.app ? context.app->state<upnp::DiscoveryContext>() : nullptr;
}

std::shared_ptr<const local_transport::TransportBridge> transport_bridge(const CommandContext& context) {
  return context.app ? context.app->state<local_transport::TransportBridge>() : nullptr;
}

void run_recovery_burst(const std::shared_ptr<app_state_lock::AppStateLock>& state,
                        const std::shared_ptr<const upnp::DiscoveryContext>& context,
                        const instance_liveness::OwnHandoff& own_handoff, discovery_recovery::BurstDone done) {
  CORVANE_LOG_INFO(kNetworkCommandsTarget, "[Discovery] recovery requested — reclaiming stale instance + rediscovery burst");
  discovery_health::empty_scan_watch_of(*state).reset_discovery_health();
  reclaim_canonical_proxy_port(getpid(), own_handoff);
  // Priming warms the network access of a process that discovers; without discovery running
  // there is nothing to warm.
  if (context) {
    CORVANE_LOG_INFO(kNetworkCommandsTarget, "[Network] priming discovery sockets (SSDP + SOOD)");
    upnp::prime_discovery_sockets();
  }
  bool found = false;
  for (int scan = 1; scan <= kRecoveryScans; ++scan) {
    CORVANE_LOG_INFO(kNetworkCommandsTarget, "[Discovery] recovery scan {}/3", scan);
    if (!context) {
      CORVANE_LOG_WARN(kNetworkCommandsTarget, "[Discovery] recovery scan error: {}", "discovery is not running");
    } else if (auto cycle = run_one_cycle(*context); !cycle) {
      CORVANE_LOG_WARN(kNetworkCommandsTarget, "[Discovery] recovery scan error: {}", cycle.error().message);
    } else if (*cycle) {
      found = true;
    }
    if (upnp::renderer_count(*state) > 0) found = true;
    if (scan < kRecoveryScans) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  CORVANE_LOG_INFO(kNetworkCommandsTarget, "[Discovery] recovery burst complete");
  done(found);
}

}  // namespace

Result<std::string> probe_with_discovery(const std::shared_ptr<const upnp::DiscoveryContext>& discovery,
                                         const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                         const std::string& address) {
  if (!discovery) return fail(fmt::format(fmt::runtime(kManualAddUnavailable), address));
  upnp::ManualAddOptions options;
  options.services = state ? upnp::program_renderer_probes_of(*state)
                           : upnp::program_renderer_probes(std::make_shared<raat_code_signing::CodeSigningRecords>());
  options.sood_window = discovery->timing.sood_window;
  options.search.answer_window = discovery->timing.unicast_search_window;
  return upnp::probe_device_ip(discovery->emitter, state, address, options);
}

void set_pinned_ips(CommandInvocation& invocation, const CommandArgs& args) {
  auto addresses = pinned_addresses_from(args.get<nlohmann::json>("ips"));
  if (!addresses) return invocation.answer.reject(addresses.error().message);
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "set-pinned-ips", [directory = invocation.context.state->device_dir(),
                                                invocation = std::move(invocation), addresses = std::move(*addresses)] {
    std::vector<std::string> quoted;
    for (const auto& address : addresses) quoted.push_back(fmt::format("\"{}\"", address));
    CORVANE_LOG_INFO(kNetworkCommandsTarget, "set_pinned_ips: {} IPs: [{}]", addresses.size(), fmt::join(quoted, ", "));
    const auto saved = state::save_pinned_ips(directory, addresses);
    if (!saved) return invocation.answer.reject(saved.error().message);
    invocation.answer.resolve(nullptr);
  });
}

void get_pinned_ips(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "get-pinned-ips", [directory = invocation.context.state->device_dir(),
                                                invocation = std::move(invocation)] {
    invocation.answer.resolve(state::load_pinned_ips(directory));
  });
}

Result<std::string> manual_probe_address(std::string_view typed) {
  const std::string_view trimmed = ascii::trim(typed);
  // Only a plain IPv4 literal: the text goes into a URL host and a TCP target as it is.
  if (!proxy::parse_ipv4(trimmed)) return fail(fmt::format("Invalid IP address: {}", typed));
  // These name this computer or its own link, never a device on the network.
  if (address_scope::is_loopback_link_local_or_unspecified(trimmed)) {
    return fail(fmt::format("Invalid IP address: {} is a loopback, link-local or unspecified address", trimmed));
  }
  return std::string(trimmed);
}

void probe_device_ip(CommandInvocation& invocation, const CommandArgs& args) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  auto address = manual_probe_address(args.get<std::string>("ip"));
  if (!address) return invocation.answer.reject(address.error().message);
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "probe-device-ip", [state, discovery = running_discovery(invocation.context),
                                        address = std::move(*address), answer = invocation.answer] {
    answer_status(answer, probe_with_discovery(discovery, state, address));
  });
}

void warm_local_network_access(CommandInvocation& invocation, const CommandArgs&) {
  auto state = invocation.context.state;
  if (!state) return invocation.answer.reject(kNoStateText);
  auto threads = invocation.context.command_threads;
  // A context without the sign-in's state runs no hand-off of its own.
  const auto sign_in = invocation.context.auth_process;
  const std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff =
      sign_in ? sign_in->instance_handoff : std::make_shared<instance_liveness::OwnHandoff>();
  run_on_own_thread(threads, "network-warm-up", [state, discovery = running_discovery(invocation.context),
                                        own_handoff, answer = invocation.answer] {
    std::promise<discovery_recovery::RecoveryRunOutcome> outcome;
    auto finished = outcome.get_future();
    discovery_recovery::run_recovery(
        [state, discovery, own_handoff](discovery_recovery::BurstDone done) {
          run_recovery_burst(state, discovery, *own_handoff, std::move(done));
        },
        [&outcome](discovery_recovery::RecoveryRunOutcome value) { outcome.set_value(value); });
    CORVANE_LOG_DEBUG(kNetworkCommandsTarget, "[Discovery] recovery admission outcome: {}",
                      discovery_recovery::display_name(finished.get()));
    answer.resolve(nullptr);
  });
}

std::optional<std::string> bridge_renderer_id(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find("rendererId");
  if (found == args.end()) found = args.find("renderer_id");
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void record_bridge_outcome(active_zone_heal::TransportFailureBackoff& backoff,
                           const std::optional<std::string>& renderer_id, std::string_view command,
                           const Result<nlohmann::json>& outcome) {
  if (!renderer_id) return;
  if (outcome) {
    backoff.clear(*renderer_id, command);
    return;
  }
  const std::string& text = outcome.error().message;
  if (text.find("Renderer") != std::string::npos && text.find("not found") != std::string::npos) {
    backoff.note_failure(*renderer_id, command);
  }
}

void local_transport_bridge(CommandInvocation& invocation, const CommandArgs& args) {
  std::string command = args.get<std::string>("command");
  nlohmann::json bridge_args = args.get<nlohmann::json>("args");
  auto threads = invocation.context.command_threads;
  run_on_own_thread(threads, "transport-bridge", [bridge = transport_bridge(invocation.context), command = std::move(command),
                                         bridge_args = std::move(bridge_args), answer = invocation.answer,
                                         state = invocation.context.state] {
    if (bridge) bridge->note_path_used(command);
    // Without a state (a test's bare context) no back-off is kept.
    active_zone_heal::TransportFailureBackoff unkept;
    active_zone_heal::TransportFailureBackoff& backoff =
        state ? state->part<active_zone_heal::TransportFailureBackoff>() : unkept;
    const auto renderer_id = bridge_renderer_id(bridge_args);
    if (renderer_id) {
      if (const auto wait = backoff.backoff_ms(*renderer_id, command)) {
        CORVANE_LOG_INFO(kNetworkCommandsTarget, "[Transport] transport_failure_backoff wait_ms={} command={} renderer={}", *wait,
                         command, *renderer_id);
        std::this_thread::sleep_for(std::chrono::milliseconds(*wait));
      }
    }
    Result<nlohmann::json> outcome = [&]() -> Result<nlohmann::json> {
      if (Status checked = bridge_checks::check_bridge_paths(command, bridge_args); !checked) {
        return std::move(checked).error();
      }
      return local_transport::dispatch_on_bridge(bridge, command, bridge_args);
    }();
    record_bridge_outcome(backoff, renderer_id, command, outcome);
    if (!outcome) {
      if (bridge) bridge->note_command_failed(command, outcome.error().message);
      return answer.reject(outcome.error().message);
    }
    answer.resolve(*outcome);
  });
}

}  // namespace corvane::app::commands
