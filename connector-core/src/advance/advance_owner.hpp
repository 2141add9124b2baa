#pragma once
// Who starts the next track when one ends on a network renderer: the native engine (its
// SetNext chain on the renderer) or the web view (its own queue). Per renderer, the facts that
// decide it; every observed track transition, which resets the per-track bookkeeping of the
// track advance; and the stall watchdog that ends a track whose position froze at its end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "transport/advance_owner_state.hpp"
#include "common/result.hpp"
#include "transport/track_end_bookkeeping.hpp"

namespace corvane::advance_owner {

enum class TrackTransitionSource { PlayUri, TransitioningHandoff, ZeltoTrackId };
enum class AdvanceAttempt { EngineTimerMonitor, EngineStateMonitor, EngineStallWatchdog, EngineDeviceEndSignal };

std::string_view source_text(TrackTransitionSource source);
std::string_view attempt_text(AdvanceAttempt attempt);
// The attempt by its text; EngineStateMonitor for any other.
AdvanceAttempt attempt_from_text(std::string_view text);

inline constexpr std::uint64_t kStallFireMs = 10000;

// True only when both flags hold; otherwise the advance_noop line and beacon.
bool engine_advance_may_proceed(std::string_view renderer_id, AdvanceAttempt attempt, bool gapless_setnext_active,
                                bool setnext_armed);

void note_stall_watchdog_sample(AdvanceOwnerState& owners, std::string_view renderer_id, std::uint64_t position_ms,
                                std::uint64_t duration_ms, std::string_view transport_state);
void emit_advance_owner_stall_beacon(std::string_view renderer_id, bool engine_owned, std::uint64_t frozen_ms,
                                     double position_secs, double duration_secs);

namespace track_transition {

void observe_track_transition(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                              TrackTransitionSource source);
void observe_transport_sample(transport_events::TrackAdvance& advance, std::string_view renderer_id, std::string_view current_uri,
                              std::optional<std::string_view> previous_uri, std::string_view previous_state,
                              std::string_view current_state);
void wire_track_transition_symbols();

namespace web {

// The body of the command `observe_track_transition`; always succeeds.
Status observe_track_transition_from_web(transport_events::TrackAdvance& advance, std::string renderer_id, std::optional<std::string> track_id,
                                         std::optional<std::string> source);

}  // namespace web
}  // namespace track_transition

namespace stall {

// True when a track end was emitted.
bool try_engine_stall_watchdog_advance(transport_events::TrackAdvance& advance, std::string_view renderer_id,
                                       std::uint64_t position_ms,
                                       std::uint64_t duration_ms, std::string_view transport_state,
                                       std::optional<std::uint32_t> known_duration_secs);

}  // namespace stall

namespace beacons {

void fleet_advance_owner_beacon_fields(transport_events::TrackAdvance& advance, nlohmann::json& object,
                                       std::string_view renderer_id,
                                       bool gapless_setnext_active, bool setnext_armed);

}  // namespace beacons

// Tests: the monotonic clock of the stall watchdog.
void set_clock_for_tests(std::chrono::steady_clock::time_point (*now)());

}  // namespace corvane::advance_owner
