#pragma once
// Whether a detected track end may be announced, and announcing it at most once: per renderer
// the wall-clock start of its track, the user's last stop or pause, and the last announced
// end. Also the transport-state and auto-resume-failure events. Everything leaves through the
// reload-safe emit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::transport_events {

// The track advance as the gate asks it: the transport side of the caller's state.
using TrackAdvance = transport::TransportAreas;

inline constexpr std::chrono::seconds kUserStopWindow{10};
inline constexpr std::chrono::seconds kTrackEndDedupeWindow{15};
inline constexpr std::uint64_t kEarlyEndWindowMs = 8000;

// The early-end window, or its override.
std::uint64_t early_end_window_ms();
// A window around a track boundary that the product gives `product_ms`: the same, or at its
// ratio to the early-end window when that is overridden.
std::uint64_t boundary_window_ms(std::uint64_t product_ms);

// The start-grace record of the renderer's current track, as the track advance keeps it.
struct StartGraceSnapshot {
  std::optional<std::uint64_t> first_position_ms;
  std::uint64_t highest_position_ms = 0;
  std::uint64_t last_position_ms = 0;
  std::uint64_t duration_ms = 0;
};

// "engine_timer_monitor", "engine_stall_watchdog", "engine_device_end_signal" or
// "engine_state_monitor", by the source label.
std::string_view attempt_kind_for_source(std::string_view source);

void mark_track_wall_start(TrackAdvance& advance, std::string_view renderer_id);
std::uint64_t track_wall_elapsed_ms(TrackAdvance& advance, std::string_view renderer_id);
void mark_user_transport_stop(TrackAdvance& advance, std::string_view renderer_id);
void mark_user_transport_pause(TrackAdvance& advance, std::string_view renderer_id);
bool user_transport_stop_active(TrackAdvance& advance, std::string_view renderer_id);
// Also ends the renderer's hold-pause session.
void clear_track_end_session(TrackAdvance& advance, std::string_view renderer_id);
bool track_end_emit_blocked(TrackAdvance& advance, std::string_view renderer_id, std::string_view source);

bool try_emit_renderer_track_ended(TrackAdvance& advance, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs);
bool finalize_renderer_track_ended(TrackAdvance& advance, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs, std::uint64_t wall_elapsed_ms);
void notify_natural_track_boundary(TrackAdvance& advance, std::string_view renderer_id, std::string_view owner,
                                   std::string_view outcome);
// A non-empty `error` adds the "error" key: the playback ended because this failed.
// Both through the advance's event delivery.
void emit_transport_state_changed(TrackAdvance& advance, std::string_view renderer_id, std::string_view state,
                                  std::string_view error = {});
void emit_boundary_auto_resume_failed(TrackAdvance& advance, std::string_view renderer_id, std::string_view message);

// Tests: the monotonic clock the marks are taken by.
using Clock = std::chrono::steady_clock;
void set_clock_for_tests(Clock::time_point (*now)());

}  // namespace corvane::transport_events
