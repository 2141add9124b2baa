#include "advance/sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/device_files.hpp"
#include "upnp/soap/action.hpp"

namespace corvane::sync {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::sync";
constexpr std::uint64_t kDriftTolerance = 50;
constexpr std::int64_t kSmallestResidual = 51;
constexpr std::int64_t kResidualClamp = 500;
constexpr std::uint64_t kSeekThreshold = 200;
constexpr std::uint32_t kCorrectionsBeforePause = 4;
constexpr std::uint32_t kCorrectionAttempts = 5;
constexpr int kTickRefinements = 3;
constexpr std::chrono::milliseconds kTickPrecision{10};
constexpr std::uint64_t kWholeSecond = 1000;
constexpr std::chrono::milliseconds kBluosStatusLimit{800};

using Clock = std::chrono::steady_clock;

std::string optional_position(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::uint64_t spread(const std::vector<DevicePosition>& positions) {
  std::uint64_t low = positions.front().position_ms;
  std::uint64_t high = low;
  for (const auto& position : positions) {
    low = std::min(low, position.position_ms);
    high = std::max(high, position.position_ms);
  }
  return high - low;
}

std::uint64_t median_of(const std::vector<DevicePosition>& positions) {
  std::vector<std::uint64_t> values;
  values.reserve(positions.size());
  for (const auto& position : positions) values.push_back(position.position_ms);
  return median_position(std::move(values));
}

}  // namespace

bool is_bluos(const SyncTarget& target) {
  return corvane::renderer::is_kind(target.transport_type, corvane::renderer::TransportKind::bluesound);
}

SyncWire SyncWire::real() {
  SyncWire wire;
  wire.read_position = [](const SyncTarget& target) -> Result<DevicePosition> {
    if (is_bluos(target)) {
      auto status = bluesound::status_blocking(target.ip, kBluosStatusLimit);
      if (!status) return std::move(status).error();
      return DevicePosition{target.renderer_id, target.name, target.transport_type, status->position_ms, ""};
    }
    auto info = soap::get_position_info(target.control_url);
    if (!info) return std::move(info).error();
    return DevicePosition{target.renderer_id, target.name, target.transport_type, info->rel_time_ms, info->track_uri};
  };
  wire.seek = [](const SyncTarget& target, std::uint64_t seconds) -> Status {
    if (is_bluos(target)) {
      const auto whole_seconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, UINT32_MAX));
      return bluesound::seek_blocking(target.ip, whole_seconds);
    }
    auto sent = upnp::AvTransportClient(target.control_url)
                    .seek_rel_time(seek_target_text(seconds));
    if (!sent) return std::move(sent).error();
    return {};
  };
  // The multi-room wire is made before any state exists, so it names the program's folder itself.
  wire.save_profiles = [](const state::DeviceSyncProfiles& profiles) {
    return state::save_sync_profiles(state::data_directory(), profiles);
  };
  return wire;
}

std::string seek_target_text(std::uint64_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::optional<DevicePosition> poll_device_position(const SyncTarget& target, const SyncWire& wire) {
  if (!is_bluos(target) && target.control_url.empty()) {
    CORVANE_LOG_WARN(kTarget, "[Sync] position poll skipped for '{}' — no AVTransport URL (transport_type='{}')",
                     target.name, target.transport_type);
    return std::nullopt;
  }
  auto read = wire.read_position(target);
  if (!read) {
    if (is_bluos(target)) {
      CORVANE_LOG_WARN(kTarget, "[Sync] position poll failed for Bluesound '{}' ({}): {}", target.name, target.ip,
                       read.error().message);
    } else {
      CORVANE_LOG_WARN(kTarget, "[Sync] position poll failed for UPnP '{}': {}", target.name, read.error().message);
    }
    return std::nullopt;
  }
  if (is_bluos(target)) {
    CORVANE_LOG_TRACE(kTarget, "[Sync] Bluesound '{}' position={}ms (via HTTP /Status)", target.name,
                      read->position_ms);
  } else {
    CORVANE_LOG_TRACE(kTarget, "[Sync] UPnP '{}' position={}ms (via SOAP GetPositionInfo)", target.name,
                      read->position_ms);
  }
  DevicePosition position = std::move(*read);
  position.renderer_id = target.renderer_id;
  position.name = target.name;
  position.transport_type = target.transport_type;
  return position;
}

std::vector<DevicePosition> poll_all_positions(const std::vector<SyncTarget>& targets, const SyncWire& wire) {
  std::vector<std::future<std::optional<DevicePosition>>> polls;
  polls.reserve(targets.size());
  for (const auto& target : targets) {
    polls.push_back(std::async(std::launch::async, [target, &wire] { return poll_device_position(target, wire); }));
  }
  std::vector<DevicePosition> positions;
  for (auto& poll : polls) {
    if (auto position = poll.get()) positions.push_back(std::move(*position));
  }
  return positions;
}

namespace {

// The tick fell between the last read of the old position and the first read of the new one,
// somewhere in up to a whole poll interval; two renderers measured on that grid alone can be an
// interval apart. The position moves on every second, so one read a second later at the middle
// of what is still unknown halves it, and two seconds later again, while the window lasts. The
// instant given is the middle of what is left.
Clock::time_point refine_tick(const SyncTarget& target, const SyncWire& wire, const DevicePosition& ticked,
                              Clock::time_point low, Clock::time_point high, Clock::time_point deadline) {
  for (int seconds = 1; seconds <= kTickRefinements && high - low > kTickPrecision; ++seconds) {
    const auto later = std::chrono::seconds(seconds);
    const auto due = low + (high - low) / 2 + later;
    if (due >= deadline) break;
    wire.sleep_until(due);
    const auto asked_at = wire.now();
    const auto again = poll_device_position(target, wire);
    const auto read_at = asked_at + (wire.now() - asked_at) / 2;
    if (!again) continue;
    const auto shifted = std::clamp(read_at - later, low, high);
    const std::uint64_t next_tick = ticked.position_ms + 1000 * static_cast<std::uint64_t>(seconds);
    if (again->position_ms >= next_tick) {
      high = shifted;
    } else {
      low = shifted;
    }
  }
  return low + (high - low) / 2;
}

std::optional<TickMeasurement> measure_one_tick(const SyncTarget& target, const SyncWire& wire, Clock::time_point start,
                                                const TickTiming& timing) {
  const auto deadline = start + timing.window;
  CORVANE_LOG_INFO(kTarget, "[Sync] MEASURE: starting tick poll for '{}' (transport={}, ip={}, timeout={}ms)",
                   target.name, target.transport_type, target.ip, timing.window.count());
  std::uint32_t polls = 0;
  std::uint32_t failures = 0;
  std::optional<std::uint64_t> last;
  Clock::time_point last_read_at{};
  // Polls keep to a fixed grid from the start instant, so a slow answer does not push the
  // later polls back.
  for (auto next_poll = start;; next_poll += timing.poll_interval) {
    if (wire.now() >= deadline) {
      CORVANE_LOG_WARN(kTarget, "[Sync] MEASURE: tick timeout for '{}' after {}ms ({} polls, {} failures, last_pos={})",
                       target.name, timing.window.count(), polls, failures, optional_position(last));
      return std::nullopt;
    }
    wire.sleep_until(next_poll);
    ++polls;
    const auto asked_at = wire.now();
    const auto position = poll_device_position(target, wire);
    // The renderer read its position about halfway through the request.
    const auto read_at = asked_at + (wire.now() - asked_at) / 2;
    if (!position) {
      ++failures;
      if (failures <= 3) {
        CORVANE_LOG_WARN(kTarget, "[Sync] MEASURE: poll #{} failed for '{}' (transport={})", polls, target.name,
                         target.transport_type);
      }
      continue;
    }
    if (polls <= 3) {
      CORVANE_LOG_INFO(kTarget, "[Sync] MEASURE: poll #{} for '{}': position={}ms (transport={})", polls, target.name,
                       position->position_ms, target.transport_type);
    }
    if (!last || position->position_ms <= *last) {
      last = position->position_ms;
      last_read_at = read_at;
      continue;
    }
    const auto ticked_at = refine_tick(target, wire, *position, last_read_at, read_at, deadline);
    const auto wall_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(ticked_at - start).count()));
    CORVANE_LOG_INFO(kTarget, "[Sync] MEASURE: tick detected for '{}': {}ms → {}ms at wall={}ms (polls={})",
                     target.name, *last, position->position_ms, wall_ms, polls);
    return TickMeasurement{target.renderer_id, target.name, wall_ms, position->position_ms};
  }
}

}  // namespace

std::vector<TickMeasurement> measure_tick_transitions(const std::vector<SyncTarget>& targets, const SyncWire& wire,
                                                      const TickTiming& timing) {
  const auto start = wire.now();
  std::vector<std::future<std::optional<TickMeasurement>>> tasks;
  tasks.reserve(targets.size());
  for (const auto& target : targets) {
    tasks.push_back(std::async(std::launch::async,
                               [target, &wire, start, timing] { return measure_one_tick(target, wire, start, timing); }));
  }
  std::vector<TickMeasurement> ticks;
  for (auto& task : tasks) {
    if (auto tick = task.get()) ticks.push_back(std::move(*tick));
  }
  return ticks;
}

OffsetMap calculate_offsets_from_ticks(const std::vector<TickMeasurement>& ticks) {
  OffsetMap offsets;
  if (ticks.empty()) return offsets;
  std::vector<std::int64_t> estimates;
  for (const auto& tick : ticks) {
    estimates.push_back(static_cast<std::int64_t>(tick.wall_ms) - static_cast<std::int64_t>(tick.position_ms));
  }
  const std::int64_t earliest = *std::min_element(estimates.begin(), estimates.end());
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    offsets[ticks[i].renderer_id] = static_cast<std::uint64_t>(estimates[i] - earliest);
  }
  return offsets;
}

OffsetMap calculate_offsets(const std::vector<DevicePosition>& positions) {
  OffsetMap offsets;
  if (positions.empty()) return offsets;
  std::uint64_t furthest = 0;
  for (const auto& position : positions) furthest = std::max(furthest, position.position_ms);
  for (const auto& position : positions) offsets[position.renderer_id] = furthest - position.position_ms;
  return offsets;
}

void store_offsets(const SharedProfiles& profiles, const OffsetMap& offsets, const std::vector<SyncTarget>& targets,
                   const SyncWire& wire) {
  std::unique_lock lock(profiles->mutex);
  const std::string now = state::iso_now();
  for (const auto& target : targets) {
    const auto offset = offsets.find(target.renderer_id);
    if (offset == offsets.end()) continue;
    auto [entry, inserted] = profiles->profiles.profiles.try_emplace(target.renderer_id);
    auto& profile = entry->second;
    if (inserted) profile.display_name = target.name;
    profile.offset_ms = offset->second;
    profile.measurement_count += 1;
    profile.last_measured = now;
    profile.display_name = target.name;
    CORVANE_LOG_INFO(kTarget, "[Sync] stored offset: '{}' = {}ms (measurement #{})", target.name, offset->second,
                     profile.measurement_count);
  }
  if (const Status saved = wire.save_profiles(profiles->profiles); !saved) {
    CORVANE_LOG_WARN(kTarget, "[Sync] failed to save profiles to disk: {}", saved.error().message);
  }
}

OffsetMap read_offsets(const SharedProfiles& profiles, const std::vector<SyncTarget>& targets) {
  std::shared_lock lock(profiles->mutex);
  OffsetMap offsets;
  for (const auto& target : targets) {
    const auto found = profiles->profiles.profiles.find(target.renderer_id);
    if (found != profiles->profiles.profiles.end()) offsets[target.renderer_id] = found->second.offset_ms;
  }
  return offsets;
}

bool all_targets_have_profiles(const SharedProfiles& profiles, const std::vector<SyncTarget>& targets) {
  std::shared_lock lock(profiles->mutex);
  return std::all_of(targets.begin(), targets.end(),
                     [&](const SyncTarget& target) { return profiles->profiles.profiles.contains(target.renderer_id); });
}

std::vector<PlayScheduleEntry> build_stagger_schedule(const OffsetMap& offsets,
                                                      const std::vector<SyncTarget>& targets) {
  std::uint64_t largest = 0;
  for (const auto& [id, offset] : offsets) largest = std::max(largest, offset);
  std::vector<PlayScheduleEntry> schedule;
  schedule.reserve(targets.size());
  for (const auto& target : targets) {
    const auto found = offsets.find(target.renderer_id);
    const std::uint64_t offset = found == offsets.end() ? 0 : found->second;
    schedule.push_back({target, offset >= largest ? 0 : largest - offset});
  }
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const PlayScheduleEntry& a, const PlayScheduleEntry& b) { return a.delay_ms < b.delay_ms; });
  return schedule;
}

std::uint64_t position_step_of(std::uint64_t position_ms) { return position_ms % kWholeSecond == 0 ? kWholeSecond : 1; }

std::uint64_t median_position(std::vector<std::uint64_t> positions) {
  if (positions.empty()) return 0;
  std::sort(positions.begin(), positions.end());
  return positions[positions.size() / 2];
}

namespace {

// Most renderers report whole seconds: one a few ms from another reads up to a second apart
// from it whenever a poll falls between its ticks, whether the other reports whole seconds or
// milliseconds. So a spread is read only to the coarsest step among the positions of a poll.
// A renderer that has once reported a finer position is read to the millisecond from then on.
// What it reported decides, not a reading carried forward to another renderer's instant.
class PositionSteps {
 public:
  bool is_fine(const std::string& renderer_id) const { return fine_.contains(renderer_id); }
  // How far past its reading a renderer may be: read at its tick, one reporting whole seconds
  // may have passed that second up to a step before it refreshed what it reports.
  std::uint64_t lead_of(const std::string& renderer_id) const { return is_fine(renderer_id) ? 0 : kWholeSecond; }
  void note_reported(const DevicePosition& reported) {
    if (position_step_of(reported.position_ms) == 1) fine_.insert(reported.renderer_id);
  }
  std::uint64_t step_of(const std::vector<DevicePosition>& positions) const {
    std::uint64_t step = 1;
    for (const auto& position : positions) {
      if (!fine_.contains(position.renderer_id)) step = kWholeSecond;
    }
    return step;
  }

 private:
  std::set<std::string> fine_;
};

struct TimedPosition {
  DevicePosition position;
  // When the renderer read it, about halfway through the request.
  Clock::time_point at;
  // Read at its tick, after waiting for it.
  bool at_tick = false;
  // Its position moved while it was watched.
  bool moving = true;
};

std::optional<TimedPosition> read_timed(const SyncTarget& target, const SyncWire& wire) {
  const auto asked = Clock::now();
  auto position = poll_device_position(target, wire);
  if (!position) return std::nullopt;
  return TimedPosition{std::move(*position), asked + (Clock::now() - asked) / 2};
}

// A renderer is watched until its position moves. One reporting whole seconds is read at its
// tick, when the second it reports changes: a reading taken then lags its true position by less
// than a step, where one taken at any other moment may lag by a step and more, as a renderer may
// refresh what it reports on a timer of its own. One reporting milliseconds is read until it has
// advanced. One whose position does not move within the window is taken as it stands, not
// moving: a stopped or paused renderer, or one stuck at its start. The wait ends as soon as
// `stopped` says so.
std::optional<TimedPosition> read_while_moving(const SyncTarget& target, const SyncWire& wire, bool fine,
                                               const DriftTiming& timing, const std::function<bool()>& stopped) {
  auto first = read_timed(target, wire);
  if (!first) return first;
  const bool whole_seconds = !fine && position_step_of(first->position.position_ms) != 1;
  for (auto next = first->at + timing.tick_poll; next < first->at + timing.tick_window; next += timing.tick_poll) {
    std::this_thread::sleep_until(next);
    if (stopped()) break;
    auto again = read_timed(target, wire);
    if (!again) continue;
    const std::uint64_t was = first->position.position_ms;
    const std::uint64_t now = again->position.position_ms;
    if (whole_seconds ? now != was : now > was) {
      again->at_tick = whole_seconds;
      return again;
    }
  }
  first->moving = false;
  return first;
}

struct GroupReading {
  // Where every member that plays the group's stream stands at one instant.
  std::vector<DevicePosition> positions;
  // The members that may still play it: those read playing it and those that could not be read.
  std::size_t possibly_playing = 0;
};

// A member that now reports another URI has left the group (a single-zone play), and one whose
// position does not move plays nothing (a stop or a pause from the user, or the renderer's own
// buttons): neither position says anything about the group's drift. When some renderer was
// waited for until its tick, the readings of the others are carried forward to the latest one.
GroupReading read_group(const DriftMonitor& monitor, PositionSteps& steps, const std::function<bool()>& stopped) {
  std::vector<std::future<std::optional<TimedPosition>>> reads;
  reads.reserve(monitor.targets.size());
  for (const auto& target : monitor.targets) {
    reads.push_back(std::async(std::launch::async, [&monitor, &stopped, target, fine = steps.is_fine(target.renderer_id)] {
      return read_while_moving(target, monitor.wire, fine, monitor.timing, stopped);
    }));
  }
  std::size_t unread = 0;
  std::vector<TimedPosition> timed;
  for (auto& read : reads) {
    if (auto position = read.get()) {
      timed.push_back(std::move(*position));
    } else {
      ++unread;
    }
  }
  std::erase_if(timed, [&](const TimedPosition& read) {
    const std::string& uri = read.position.track_uri;
    if (!monitor.stream_url.empty() && !uri.empty() && uri != monitor.stream_url) {
      CORVANE_LOG_DEBUG(kTarget, "[Sync] drift monitor: '{}' no longer plays the group stream — left out",
                        read.position.name);
      return true;
    }
    if (!read.moving) {
      CORVANE_LOG_DEBUG(kTarget, "[Sync] drift monitor: '{}' is not playing (position {}ms does not move) — left out",
                        read.position.name, read.position.position_ms);
      return true;
    }
    return false;
  });
  Clock::time_point latest{};
  for (const auto& read : timed) {
    steps.note_reported(read.position);
    latest = std::max(latest, read.at);
  }
  const bool waited = std::any_of(timed.begin(), timed.end(), [](const TimedPosition& read) { return read.at_tick; });
  GroupReading reading;
  reading.possibly_playing = timed.size() + unread;
  reading.positions.reserve(timed.size());
  for (auto& read : timed) {
    if (waited) {
      read.position.position_ms += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(latest - read.at).count());
    }
    reading.positions.push_back(std::move(read.position));
  }
  return reading;
}

// The renderer at the median of the group (the upper middle one for an even count).
const DevicePosition& median_member(const std::vector<DevicePosition>& positions) {
  std::vector<const DevicePosition*> sorted;
  sorted.reserve(positions.size());
  for (const auto& position : positions) sorted.push_back(&position);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const DevicePosition* a, const DevicePosition* b) { return a->position_ms < b->position_ms; });
  return *sorted[sorted.size() / 2];
}

// Whether a renderer is surely further than `threshold` from the median, however far past their
// readings it and the median renderer may be: a reading that cannot tell is no cause to act.
bool surely_beyond(const DevicePosition& position, const DevicePosition& median, const PositionSteps& steps,
                   std::uint64_t threshold) {
  const std::int64_t delta = static_cast<std::int64_t>(position.position_ms) - static_cast<std::int64_t>(median.position_ms);
  const auto bound = static_cast<std::int64_t>(threshold);
  return delta - static_cast<std::int64_t>(steps.lead_of(median.renderer_id)) > bound ||
         delta + static_cast<std::int64_t>(steps.lead_of(position.renderer_id)) < -bound;
}

void apply_residual_correction(const DriftMonitor& monitor, const std::vector<DevicePosition>& positions,
                               const PositionSteps& steps, std::uint64_t step) {
  const DevicePosition& median = median_member(positions);
  std::unique_lock lock(monitor.profiles->mutex);
  const std::string now = state::iso_now();
  bool changed = false;
  for (const auto& position : positions) {
    const std::int64_t residual =
        static_cast<std::int64_t>(position.position_ms) - static_cast<std::int64_t>(median.position_ms);
    if (!surely_beyond(position, median, steps, std::max<std::uint64_t>(kSmallestResidual - 1, step))) continue;
    const auto found = monitor.profiles->profiles.profiles.find(position.renderer_id);
    if (found == monitor.profiles->profiles.profiles.end()) continue;
    const std::int64_t clamped = std::clamp(residual, -kResidualClamp, kResidualClamp);
    const std::uint64_t old_offset = found->second.offset_ms;
    const std::int64_t adjusted = static_cast<std::int64_t>(old_offset) - clamped;
    const std::uint64_t new_offset = adjusted < 0 ? 0 : static_cast<std::uint64_t>(adjusted);
    CORVANE_LOG_INFO(kTarget,
                     "[Sync] drift monitor: residual correction applied — '{}' offset adjusted from {}ms to {}ms "
                     "(residual={}ms)",
                     position.name, old_offset, new_offset, clamped);
    found->second.offset_ms = new_offset;
    found->second.last_corrected = now;
    changed = true;
  }
  if (!changed) return;
  if (const Status saved = monitor.wire.save_profiles(monitor.profiles->profiles); !saved) {
    CORVANE_LOG_WARN(kTarget, "[Sync] failed to save corrected profiles: {}", saved.error().message);
  }
}

void seek_to_median(const DriftMonitor& monitor, const std::vector<DevicePosition>& positions,
                    const PositionSteps& steps, std::uint64_t step) {
  const DevicePosition& median = median_member(positions);
  for (const auto& position : positions) {
    if (!surely_beyond(position, median, steps, std::max(kSeekThreshold, step))) continue;
    const auto target = std::find_if(monitor.targets.begin(), monitor.targets.end(),
                                     [&](const SyncTarget& t) { return t.renderer_id == position.renderer_id; });
    if (target == monitor.targets.end()) continue;
    const std::int64_t delta =
        static_cast<std::int64_t>(position.position_ms) - static_cast<std::int64_t>(median.position_ms);
    CORVANE_LOG_INFO(kTarget, "[Sync] seeking '{}' from {}ms to {}ms (delta={}ms)", position.name,
                     position.position_ms, median.position_ms, delta);
    (void)monitor.wire.seek(*target, median.position_ms / 1000);
  }
}

// The stop signal's wait, which the owner's stop also ends, as a closed channel would.
watch::WaitResult wait_for_stop(StopSignal& stop, const std::stop_token& owner_stop,
                                std::chrono::milliseconds timeout) {
  if (!owner_stop.stop_possible()) return stop.wait_for(timeout);
  // Shared with the signal's callback, which may still run on the sender's thread after the
  // wait has given up on it.
  struct Wakeup {
    std::mutex mutex;
    std::condition_variable_any woken;
    bool signalled = false;  // guarded by mutex
  };
  const auto wakeup = std::make_shared<Wakeup>();
  const auto notification = stop.notify_on_change([wakeup] {
    std::lock_guard lock(wakeup->mutex);
    wakeup->signalled = true;
    wakeup->woken.notify_all();
  });
  {
    std::unique_lock lock(wakeup->mutex);
    wakeup->woken.wait_for(lock, owner_stop, timeout, [&wakeup] { return wakeup->signalled; });
  }
  (void)stop.cancel_notification(notification);
  if (owner_stop.stop_requested()) return watch::WaitResult::Closed;
  return stop.wait_for(std::chrono::milliseconds(0));
}

enum class Wake { Stopped, Flagged, Period };

Wake wait_period(StopSignal& stop, const std::stop_token& owner_stop, std::chrono::milliseconds period) {
  const auto waited = wait_for_stop(stop, owner_stop, period);
  if (waited != watch::WaitResult::TimedOut) return Wake::Stopped;
  if (stop.get()) return Wake::Flagged;
  return Wake::Period;
}

}  // namespace

void drift_monitor_loop(DriftMonitor monitor, std::stop_token owner_stop) {
  const double settle_secs = static_cast<double>(monitor.timing.settle.count()) / 1000;
  if (monitor.duration_secs != 0) {
    CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor started for {} devices (duration={}s) — settling {:g}s",
                     monitor.targets.size(), monitor.duration_secs, settle_secs);
  } else {
    CORVANE_LOG_INFO(kTarget,
                     "[Sync] drift monitor started for {} devices (RADIO/STREAM — seek corrections disabled) — "
                     "settling {:g}s",
                     monitor.targets.size(), settle_secs);
  }
  if (wait_for_stop(monitor.stop, owner_stop, monitor.timing.settle) != watch::WaitResult::TimedOut) {
    CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor cancelled during settle");
    return;
  }
  // A stop that comes while the group is read ends the reading, and nothing is done with it:
  // the next wait sees the stop at once.
  const std::function<bool()> stopped = [&monitor, &owner_stop] {
    return owner_stop.stop_requested() || monitor.stop.has_changed() || monitor.stop.is_closed();
  };
  const auto group_stopped_playing = [](const GroupReading& reading) {
    if (reading.possibly_playing != 0) return false;
    CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor stopping (no member plays the group stream)");
    return true;
  };
  PositionSteps steps;
  const GroupReading first_reading = read_group(monitor, steps, stopped);
  if (!stopped() && group_stopped_playing(first_reading)) return;
  if (const auto& first = first_reading.positions; first.size() >= 2 && !stopped()) {
    const std::uint64_t median = median_of(first);
    const std::uint64_t drift = spread(first);
    const std::uint64_t step = steps.step_of(first);
    CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor: first poll — overall drift={}ms, median={}ms", drift, median);
    for (const auto& position : first) {
      CORVANE_LOG_INFO(kTarget, "[Sync]   '{}' position={}ms", position.name, position.position_ms);
    }
    if (drift <= kDriftTolerance || drift <= step) {
      CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor: devices within {}ms — no correction needed",
                       std::max(kDriftTolerance, step));
    } else {
      apply_residual_correction(monitor, first, steps, step);
    }
  }
  const bool seekable = monitor.duration_secs != 0;
  std::uint32_t counter = 0;
  bool paused = false;
  Clock::time_point paused_until{};
  for (;;) {
    const Wake wake = wait_period(monitor.stop, owner_stop, monitor.timing.period);
    if (wake == Wake::Stopped) {
      CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor stopping (signal received)");
      return;
    }
    if (wake == Wake::Flagged) {
      CORVANE_LOG_INFO(kTarget, "[Sync] drift monitor stopping (flag set)");
      return;
    }
    const GroupReading reading = read_group(monitor, steps, stopped);
    if (stopped()) continue;
    if (group_stopped_playing(reading)) return;
    const auto& positions = reading.positions;
    if (positions.size() < 2) {
      CORVANE_LOG_DEBUG(kTarget, "[Sync] drift monitor: fewer than 2 positions — skipping");
      continue;
    }
    const std::uint64_t drift = spread(positions);
    const std::uint64_t step = steps.step_of(positions);
    const DevicePosition& median = median_member(positions);
    const bool resolved = std::any_of(positions.begin(), positions.end(), [&](const DevicePosition& position) {
      return surely_beyond(position, median, steps, std::max(kSeekThreshold, step));
    });
    if (drift > kSeekThreshold && !resolved) {
      counter = 0;
      CORVANE_LOG_DEBUG(kTarget, "[Sync] drift={}ms — within what positions of a {}ms step can tell, not correcting",
                        drift, step);
      continue;
    }
    if (drift <= kSeekThreshold) {
      counter = 0;
      if (drift <= kDriftTolerance) {
        CORVANE_LOG_DEBUG(kTarget, "[Sync] drift={}ms — all good", drift);
      } else {
        CORVANE_LOG_INFO(kTarget, "[Sync] drift={}ms (warn range, not correcting)", drift);
      }
      continue;
    }
    if (!seekable) {
      CORVANE_LOG_DEBUG(kTarget, "[Sync] drift={}ms on radio/stream source — ignoring (no seek for duration=0 tracks)",
                        drift);
      continue;
    }
    if (paused) {
      const auto now = Clock::now();
      if (now < paused_until) {
        CORVANE_LOG_DEBUG(kTarget, "[Sync] drift={}ms — corrections paused (likely unseekable source), resuming in {}s",
                          drift, std::chrono::duration_cast<std::chrono::seconds>(paused_until - now).count());
        continue;
      }
      paused = false;
      counter = 1;
    } else {
      ++counter;
      if (counter > kCorrectionsBeforePause) {
        CORVANE_LOG_INFO(kTarget, "[Sync] {} consecutive corrections without resolution — pausing drift correction for {}s",
                         counter, std::chrono::duration_cast<std::chrono::seconds>(monitor.timing.correction_pause).count());
        paused = true;
        paused_until = Clock::now() + monitor.timing.correction_pause;
        counter = 0;
        continue;
      }
    }
    CORVANE_LOG_WARN(kTarget, "[Sync] drift={}ms exceeds {}ms threshold — seeking to correct (attempt {}/{})", drift,
                     kSeekThreshold, counter, kCorrectionAttempts);
    seek_to_median(monitor, positions, steps, step);
  }
}

void spawn_drift_monitor(runtime::BackgroundTasks& tasks, DriftMonitor monitor) {
  const Status started = tasks.spawn("drift-monitor", [monitor = std::move(monitor)](std::stop_token stop) mutable {
    drift_monitor_loop(std::move(monitor), std::move(stop));
  });
  if (!started) CORVANE_LOG_WARN(kTarget, "[Sync] drift monitor not started: {}", started.error().message);
}

}  // namespace corvane::sync
