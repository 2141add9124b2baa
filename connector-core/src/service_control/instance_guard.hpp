#pragma once
// Who holds the proxy's canonical port 8888, and what to do about it before the proxy binds:
// leave a live peer or a foreign process alone (the proxy takes a fallback port), stand down
// during a hand-off, ask a GUI copy to yield from the service, and from a GUI end a silent GUI
// copy of this system, refusing to start the proxy when it survives three terminations.
//
// A process counts as ours only by its executable (read from /proc) and our uid: nothing is
// ever signalled because of what its command line says.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service_control/instance_liveness.hpp"

namespace corvane::instance_guard {

inline constexpr std::uint16_t kCanonicalPort = 8888;
inline constexpr std::string_view kGuiExecutableName = "corvane-connector";

// The holder as the process table describes it: name and command line, or only why neither
// could be read ("pid=0", or the notes of both reads joined with "; ").
struct HolderIdentity {
  std::optional<std::string> image;
  std::optional<std::string> path;
  std::optional<std::string> reason;
};
HolderIdentity describe_holder_identity(std::uint32_t pid);

// A desktop application of this system run by this user (never the service, never this
// process's look-alikes of other users).
bool is_corvane_gui_pid(std::uint32_t pid);

enum class HolderClass { Service, Gui, Other };
HolderClass classify_holder(std::uint32_t pid);

void log_port_conflict_decision(std::uint32_t pid, const HolderIdentity& identity, std::string_view decision);

// "instance_guard_kill/<pid>" in the data directory: the terminated copy finds it and exits.
std::filesystem::path kill_marker_path(std::uint32_t pid);
// Writes the kill marker, records the exit reason, then SIGTERM and SIGKILL; the target is
// checked again right before it is signalled.
void terminate_connector_pid(std::uint32_t pid);

enum class ReclaimOutcome { PortClear, Reclaimed, Refused, PeerKeepsPort, ForeignHolder };
std::string_view outcome_name(ReclaimOutcome outcome);
struct Reclaim {
  ReclaimOutcome outcome = ReclaimOutcome::PortClear;
  std::optional<std::uint32_t> pid;
};

// What the guard looks at and does; `real_probes` reads the system, for the background service
// (`self_is_service`) or the app, whose hand-off `own_handoff` outlives the probes. Tests put
// fakes in.
struct GuardProbes {
  std::function<std::optional<std::uint32_t>()> port_holder;
  std::function<HolderClass(std::uint32_t)> classify;
  std::function<HolderIdentity(std::uint32_t)> describe;
  std::function<instance_liveness::PeerHandshake()> handshake;
  std::function<bool()> self_is_service;
  std::function<void(std::uint32_t)> terminate;
  std::function<bool(std::chrono::milliseconds)> request_yield;
  std::chrono::milliseconds port_free_wait{2000};
  std::chrono::milliseconds port_poll{200};
};
GuardProbes real_probes(bool self_is_service, const instance_liveness::OwnHandoff& own_handoff);

Reclaim reclaim_canonical_proxy_port(std::uint32_t self_pid, const GuardProbes& probes);

// The refusal of the last plan, kept by the start-up that made it until it tells the user.
struct SplitBrainRefusal {
  std::mutex mutex;
  std::optional<std::string> message;  // guarded by mutex
};

// Before the proxy binds: the refusal message when a stale copy could not be ended; it also
// replaces the one `refusal` kept.
std::optional<std::string> plan_proxy_startup(SplitBrainRefusal& refusal, std::uint32_t self_pid,
                                              const GuardProbes& probes);
// The last refusal, once.
std::optional<std::string> take_split_brain_refusal_message(SplitBrainRefusal& refusal);

// Whether another copy of ours ended this process: removes the marker that names it.
bool consume_instance_guard_kill_marker();

}  // namespace corvane::instance_guard
