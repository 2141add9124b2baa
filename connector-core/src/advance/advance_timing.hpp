#pragma once
// When a stopped renderer has really finished its track, the start-grace record of the
// current track's first samples, and the early-advance gate that refuses a track end too soon
// after the start without a sign that the track really played to its end.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::advance_timing {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

// The transport sample that made a caller suspect the end of the track.
struct DeviceEndSignal {
  std::string state;
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
};

// The first samples of each renderer's current track, kept by the track advance that reads them.
class StartGraceTable {
 public:
  void reset_start_grace(std::string_view renderer_id);
  transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view renderer_id);
  void note_start_grace_sample(std::string_view renderer_id, std::uint64_t position_ms, std::uint64_t duration_ms,
                               std::string_view track_uri);
  bool start_grace_uri_changed(std::string_view renderer_id);
  bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t position_ms);

 private:
  struct Session {
    std::optional<std::uint64_t> first_position_ms;
    std::string start_uri;
    std::string last_uri;
    std::uint64_t max_position_ms = 0;
    std::uint64_t last_position_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t previous_duration_ms = 0;
    bool stale_check_armed = false;
  };
  static bool is_stale(const Session& session, std::uint64_t position_ms);

  PoisonMutex<std::map<std::string, Session, std::less<>>> sessions_;
};

// STOPPED within 2 s of the end ("device-end-signal"), or by the wall clock within 3 s of it
// ("stopped-wall-clock"): the track end goes to the gate. True when it was emitted.
bool try_stopped_advance(transport_events::TrackAdvance& advance, std::string_view renderer_id, std::string_view transport_state, std::uint64_t position_ms,
                         std::uint64_t duration_ms, std::uint64_t since_play_ms);

// Marks a plain advance pending for UPnP renderers, then the gate with the signal.
bool try_emit_boundary_track_ended_with_signal(transport_events::TrackAdvance& advance, const SharedState& state,
                                               std::string_view renderer_id,
                                               std::string_view source, std::optional<std::uint32_t> duration_secs,
                                               std::optional<DeviceEndSignal> signal);

namespace emit {

bool try_emit_renderer_track_ended_with_signal(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                                               std::string_view source,
                                               std::optional<std::uint32_t> duration_secs,
                                               std::optional<DeviceEndSignal> signal);

}  // namespace emit

}  // namespace corvane::advance_timing
