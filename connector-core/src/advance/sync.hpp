#pragma once
// Multi-room start offsets: how much later each renderer of a group sounds than the quickest
// one when all are told to play at once, measured from the moment their reported position
// ticks, kept in the device sync profiles, turned into a start schedule (slowest first), and
// watched while the group plays by a drift monitor that corrects stored offsets once and
// seeks renderers that wander off. Blocking: callers run these on threads of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/background_tasks.hpp"
#include "common/watch.hpp"
#include "state/app_state.hpp"

namespace corvane::sync {

// One renderer of a group: a copy of five texts of its record, taken when the group forms.
struct SyncTarget {
  std::string renderer_id;
  std::string name;
  // Exactly "bluesound" selects the BluOS paths; anything else is driven over UPnP.
  std::string transport_type;
  std::string control_url;
  std::string ip;

  bool operator==(const SyncTarget&) const = default;
};

bool is_bluos(const SyncTarget& target);

struct DevicePosition {
  std::string renderer_id;
  std::string name;
  std::string transport_type;
  std::uint64_t position_ms = 0;
  // The URI the renderer reports playing (UPnP TrackURI); empty when it names none, as a BluOS
  // status never does.
  std::string track_uri;
};

struct TickMeasurement {
  std::string renderer_id;
  std::string name;
  std::uint64_t wall_ms = 0;
  std::uint64_t position_ms = 0;
};

struct PlayScheduleEntry {
  SyncTarget target;
  std::uint64_t delay_ms = 0;
};

using OffsetMap = std::unordered_map<std::string, std::uint64_t>;
using SharedProfiles = std::shared_ptr<state::SharedSyncProfiles>;
using StopSignal = watch::Receiver<bool>;

// The renderer side of the measurements: one position read and one seek. Tests put fakes in.
struct SyncWire {
  // A position, or the failure text. Default: GetPositionInfo for UPnP, the player's /Status
  // (within 800 ms) for BluOS.
  std::function<Result<DevicePosition>(const SyncTarget& target)> read_position;
  // Default: AVTransport Seek (REL_TIME) for UPnP, /Play?seek= for BluOS.
  std::function<Status(const SyncTarget& target, std::uint64_t seconds)> seek;
  // Saves all profiles; default state::save_sync_profiles.
  std::function<Status(const state::DeviceSyncProfiles& profiles)> save_profiles;
  // The clock the tick measurement reads and waits on: the steady clock. A test's clock puts the
  // renderers' ticks where it says, however loaded the machine that runs it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until =
      [](std::chrono::steady_clock::time_point at) { std::this_thread::sleep_until(at); };

  static SyncWire real();
};

struct TickTiming {
  std::chrono::milliseconds window{3000};
  std::chrono::milliseconds poll_interval{100};
};

struct DriftTiming {
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds period{10000};
  std::chrono::milliseconds correction_pause{300000};
  // How long a renderer is watched for its position to move (a renderer reporting whole seconds
  // for its next tick), and how often it is read meanwhile.
  std::chrono::milliseconds tick_window{1200};
  std::chrono::milliseconds tick_poll{50};
};

std::optional<DevicePosition> poll_device_position(const SyncTarget& target, const SyncWire& wire);
std::vector<DevicePosition> poll_all_positions(const std::vector<SyncTarget>& targets, const SyncWire& wire);
std::vector<TickMeasurement> measure_tick_transitions(const std::vector<SyncTarget>& targets, const SyncWire& wire,
                                                      const TickTiming& timing = {});

OffsetMap calculate_offsets_from_ticks(const std::vector<TickMeasurement>& ticks);
OffsetMap calculate_offsets(const std::vector<DevicePosition>& positions);

void store_offsets(const SharedProfiles& profiles, const OffsetMap& offsets, const std::vector<SyncTarget>& targets,
                   const SyncWire& wire);
OffsetMap read_offsets(const SharedProfiles& profiles, const std::vector<SyncTarget>& targets);
bool all_targets_have_profiles(const SharedProfiles& profiles, const std::vector<SyncTarget>& targets);

// Sorted by delay, ties in group order; the slowest renderer starts at 0.
std::vector<PlayScheduleEntry> build_stagger_schedule(const OffsetMap& offsets, const std::vector<SyncTarget>& targets);

// The median of the group (the upper middle one for an even count) and the spread.
std::uint64_t median_position(std::vector<std::uint64_t> positions);

// How fine a reported position is: a whole second (1000) for a position of whole seconds, as
// most renderers report it, else 1.
std::uint64_t position_step_of(std::uint64_t position_ms);

struct DriftMonitor {
  std::vector<SyncTarget> targets;
  SharedProfiles profiles;
  StopSignal stop;
  std::uint32_t duration_secs = 0;
  // The group's stream: a renderer reporting another URI has left the group and is never sought.
  std::string stream_url;
  SyncWire wire;
  DriftTiming timing;
};

// Only members that play the group's stream with a moving position are drift readings: one
// stopped or paused by the user is neither corrected nor sought, and no offset is stored from
// it. Runs until the stop signal changes or closes, `owner_stop` is asked to stop, or no member
// plays the group's stream any more; blocks the calling thread.
void drift_monitor_loop(DriftMonitor monitor, std::stop_token owner_stop = {});
// The loop on a thread of `tasks`, which stop it when they go; returns at once.
void spawn_drift_monitor(runtime::BackgroundTasks& tasks, DriftMonitor monitor);

// "HH:MM:SS" with at least two digits each.
std::string seek_target_text(std::uint64_t seconds);

}  // namespace corvane::sync
