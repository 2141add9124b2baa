#include "service_control/instance_guard.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "diagnostics/process_exit.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/port_holder.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::instance_guard {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::instance_guard";

// One /proc entry of a process as text, trimmed; a note saying why when there is none.
std::optional<std::string> read_proc_text(std::uint32_t pid, std::string_view entry, std::string& note) {
  auto text = fs::read_file(std::filesystem::path("/proc") / std::to_string(pid) / entry, 64 * 1024);
  if (!text) {
    note = fmt::format("proc {}: {}", entry, text.error().message);
    return std::nullopt;
  }
  std::string value = text.value();
  // The command line's arguments are separated by NUL bytes.
  for (char& c : value) {
    if (c == '\0') c = ' ';
  }
  value = std::string(ascii::trim(value));
  if (value.empty()) {
    note = fmt::format("proc {}: empty", entry);
    return std::nullopt;
  }
  return value;
}

bool port_is_free(const GuardProbes& probes) { return !probes.port_holder(); }

Reclaim terminate_stale_gui(std::uint32_t self_pid, std::uint32_t pid, const HolderIdentity& identity,
                            const GuardProbes& probes) {
  log_port_conflict_decision(pid, identity, "terminate_stale_corvane_gui");
  CORVANE_LOG_ERROR(kTarget,
                    "[InstanceGuard] STALE INSTANCE: port {} held by unresponsive Corvane GUI pid={} (current={}) "
                    "\u2014 terminating after failed handshake",
                    kCanonicalPort, pid, self_pid);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    probes.terminate(pid);
    const auto deadline = std::chrono::steady_clock::now() + probes.port_free_wait;
    bool free = port_is_free(probes);
    while (!free && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(probes.port_poll);
      free = port_is_free(probes);
    }
    if (free) {
      CORVANE_LOG_WARN(kTarget, "[InstanceGuard] reclaimed port {} from stale pid={} (attempt {})", kCanonicalPort, pid,
                       attempt);
      log_port_conflict_decision(pid, identity, "reclaimed_stale_corvane_gui");
      return {ReclaimOutcome::Reclaimed, pid};
    }
    CORVANE_LOG_WARN(kTarget, "[InstanceGuard] stale pid={} still holds port {} after attempt {}", pid, kCanonicalPort,
                     attempt);
  }
  log_port_conflict_decision(pid, identity, "refuse_stale_corvane_gui_still_alive");
  return {ReclaimOutcome::Refused, pid};
}

}  // namespace

HolderIdentity describe_holder_identity(std::uint32_t pid) {
  if (pid == 0) return {std::nullopt, std::nullopt, std::string("pid=0")};
  std::string comm_note;
  std::string command_note;
  HolderIdentity identity;
  identity.image = read_proc_text(pid, "comm", comm_note);
  identity.path = read_proc_text(pid, "cmdline", command_note);
  if (!identity.image && !identity.path) {
    return {std::nullopt, std::nullopt, comm_note + "; " + command_note};
  }
  return identity;
}

bool is_corvane_gui_pid(std::uint32_t pid) {
  if (pid == 0 || daemon::is_corvane_service_pid(pid) || !daemon::process_alive(pid)) return false;
  const auto uid = daemon::process_uid(pid);
  if (!uid || *uid != ::getuid()) return false;
  const auto executable = daemon::process_executable(pid);
  return executable && executable->filename() == kGuiExecutableName;
}

HolderClass classify_holder(std::uint32_t pid) {
  if (daemon::is_corvane_service_pid(pid)) return HolderClass::Service;
  if (is_corvane_gui_pid(pid)) return HolderClass::Gui;
  return HolderClass::Other;
}

void log_port_conflict_decision(std::uint32_t pid, const HolderIdentity& identity, std::string_view decision) {
  const bool known = identity.image || identity.path;
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] port {} conflict holder_pid={} identity={} image={} path={} reason={} decision={}",
                   kCanonicalPort, pid, known ? "known" : "unknown", identity.image.value_or("-"),
                   identity.path.value_or("-"), identity.reason.value_or("-"), decision);
}

std::filesystem::path kill_marker_path(std::uint32_t pid) {
  return auth::app_support_dir() / "instance_guard_kill" / std::to_string(pid);
}

void terminate_connector_pid(std::uint32_t pid) {
  CORVANE_LOG_WARN(kTarget, "[InstanceGuard] terminating stale Corvane pid={}", pid);
  const auto marker = kill_marker_path(pid);
  if (fs::create_private_dirs(marker.parent_path())) {
    (void)fs::write_file_atomic(marker, fmt::format("killer_pid={}\n", ::getpid()), fs::FileMode::Private);
  }
  process_exit::log_exit_honest(process_exit::ExitReason::InstanceGuardTerminated,
                                fmt::format("terminator_pid={} target_pid={}", ::getpid(), pid));
  // The pid was classed a moment ago; a process that ended meanwhile may have passed its id
  // on, and nothing but a GUI copy of ours is ever signalled.
  if (!is_corvane_gui_pid(pid)) return;
  (void)daemon::terminate_pid(pid, "stale Corvane GUI");
}

std::string_view outcome_name(ReclaimOutcome outcome) {
  switch (outcome) {
    case ReclaimOutcome::PortClear: return "port_clear";
    case ReclaimOutcome::Reclaimed: return "reclaimed";
    case ReclaimOutcome::Refused: return "refused";
    case ReclaimOutcome::PeerKeepsPort: return "peer_keeps_port";
    case ReclaimOutcome::ForeignHolder: return "foreign_holder";
  }
  return "port_clear";
}

GuardProbes real_probes(bool self_is_service, const instance_liveness::OwnHandoff& own_handoff) {
  GuardProbes probes;
  probes.port_holder = [] { return port_holder::pid_holding_tcp_port(kCanonicalPort); };
  probes.classify = classify_holder;
  probes.describe = describe_holder_identity;
  probes.handshake = [&own_handoff] { return instance_liveness::handshake_peer_on_port(own_handoff, kCanonicalPort); };
  probes.self_is_service = [self_is_service] { return self_is_service; };
  probes.terminate = terminate_connector_pid;
  probes.request_yield = [](std::chrono::milliseconds limit) {
    return instance_liveness::request_canonical_yield(kCanonicalPort, limit);
  };
  return probes;
}

Reclaim reclaim_canonical_proxy_port(std::uint32_t self_pid, const GuardProbes& probes) {
  const auto holder = probes.port_holder();
  if (!holder) return {};
  if (*holder == self_pid) return {ReclaimOutcome::PortClear, holder};
  const HolderIdentity identity = probes.describe(*holder);
  const HolderClass holder_class = probes.classify(*holder);
  const instance_liveness::PeerHandshake handshake = probes.handshake();
  const bool self_service = probes.self_is_service();

  const auto live_peer = [&](std::uint32_t pid, std::string_view reason) {
    log_port_conflict_decision(pid, identity,
                               holder_class == HolderClass::Gui ? "gui_bind_fallback_live_gui_holds_8888"
                                                                : "gui_bind_fallback_corvane_service_holds_8888");
    CORVANE_LOG_INFO(kTarget, "[InstanceGuard] port {} held by live peer pid={} reason={} \u2014 binding fallback (8889+), not terminating",
                     kCanonicalPort, pid, reason);
    return Reclaim{ReclaimOutcome::PeerKeepsPort, pid};
  };
  const auto request_yield = [&](std::uint32_t pid) {
    log_port_conflict_decision(pid, identity, "request_yield_live_gui_holds_8888");
    CORVANE_LOG_INFO(kTarget, "[InstanceGuard] port {} held by live Corvane GUI pid={} \u2014 requesting yield, never terminating",
                     kCanonicalPort, pid);
    const bool yielded = probes.request_yield(std::chrono::seconds(2));
    return Reclaim{yielded ? ReclaimOutcome::PortClear : ReclaimOutcome::PeerKeepsPort, pid};
  };

  using instance_liveness::HandshakeKind;
  if (handshake.kind == HandshakeKind::HandoffInFlight) {
    log_port_conflict_decision(*holder, identity, "stand_down_handoff_in_flight");
    CORVANE_LOG_INFO(kTarget, "[InstanceGuard] handoff in flight \u2014 standing down (holder pid={}), not terminating", *holder);
    return {ReclaimOutcome::PeerKeepsPort, holder};
  }
  if (handshake.kind == HandshakeKind::Identity) {
    if (handshake.identity.is_service) return live_peer(handshake.identity.pid, "live_service_handshake");
    if (self_service) return request_yield(handshake.identity.pid);
    return live_peer(handshake.identity.pid, "live_gui_handshake");
  }
  switch (holder_class) {
    case HolderClass::Service: return live_peer(*holder, "service_process_alive_probe_false_negative");
    case HolderClass::Gui:
      if (self_service) return request_yield(*holder);
      return terminate_stale_gui(self_pid, *holder, identity, probes);
    case HolderClass::Other: break;
  }
  log_port_conflict_decision(*holder, identity, "bind_fallback_foreign_or_unknown_holder");
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] port {} held by non-Corvane pid={} \u2014 GUI will bind fallback port (8889+)",
                   kCanonicalPort, *holder);
  return {ReclaimOutcome::ForeignHolder, holder};
}

std::optional<std::string> plan_proxy_startup(SplitBrainRefusal& refusal, std::uint32_t self_pid,
                                              const GuardProbes& probes) {
  {
    std::lock_guard lock(refusal.mutex);
    refusal.message.reset();
  }
  const Reclaim reclaim = reclaim_canonical_proxy_port(self_pid, probes);
  if (reclaim.outcome != ReclaimOutcome::Refused || !reclaim.pid) return std::nullopt;
  std::string message = fmt::format(
      "previous Corvane instance pid={} still holds port {} after update \u2014 quit the old copy (for example with "
      "your system monitor) or restart Corvane",
      *reclaim.pid, kCanonicalPort);
  std::lock_guard lock(refusal.mutex);
  refusal.message = message;
  return message;
}

std::optional<std::string> take_split_brain_refusal_message(SplitBrainRefusal& refusal) {
  std::lock_guard lock(refusal.mutex);
  return std::exchange(refusal.message, std::nullopt);
}

bool consume_instance_guard_kill_marker() {
  const auto marker = kill_marker_path(static_cast<std::uint32_t>(::getpid()));
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(marker, error))) return false;
  std::filesystem::remove(marker, error);
  return true;
}

}  // namespace corvane::instance_guard
