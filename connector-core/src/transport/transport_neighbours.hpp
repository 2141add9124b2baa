#pragma once
// What the transport commands and monitors need of areas that are built elsewhere or later:
// the computer's exclusive output, the BluOS, KEF and RAAT clients, the background service,
// the power assertion, the listening field report and the track-advance machinery. The
// application installs the slots it has. An empty slot answers with a clear "not available
// yet" error where a command would have acted, and as for a renderer with nothing queued
// where the track advance is asked, so that the web view owns the advance.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hook_slots.hpp"
#include "common/result.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::setnext_boundary {
struct QueuedSetNext;
}

namespace corvane::transport_neighbours {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kBluosUnavailable = "BluOS control not available yet";
inline constexpr std::string_view kKefUnavailable = "KEF native volume not available yet";
inline constexpr std::string_view kRaatUnavailable = "RAAT control not available yet";
inline constexpr std::string_view kServiceUnavailable = "background service relay not available yet";

// The exclusive engine's snapshot as the evidence monitor reads it.
struct ExclusivePlaybackState {
  bool is_playing = false;
  bool is_buffering = false;
  // The decoder finished, the sample ring drained and the engine is not buffering.
  bool ended = false;
};

struct ExclusiveOutput {
  std::function<Status()> pause;
  std::function<Status()> resume;
  std::function<Status()> stop;
  std::function<ExclusivePlaybackState()> state;
  // The report staged by the last exclusive open (JSON text), taken once.
  std::function<std::optional<std::string>()> take_pending_open_report;
  // The pending zone-badge reason, taken once.
  std::function<std::optional<std::string>()> take_zone_badge_reason;
};

struct BluosClient {
  // A plain GET of a player URL (port 11000), given up after 3 s.
  std::function<Status(const std::string& url)> http_get;
  std::function<Status(const std::string& ip)> stop;
  std::function<Status(const std::string& ip, std::uint32_t seconds)> seek;
  // The /Status volume (0 to 100), nothing when the status holds none.
  std::function<Result<std::optional<std::uint8_t>>(const std::string& ip, std::chrono::milliseconds limit)>
      status_volume;
  std::function<Status(const std::string& ip, std::uint8_t volume)> set_volume;
};

struct KefClient {
  std::function<Result<std::uint8_t>(const std::string& ip)> get_volume;
  std::function<Status(const std::string& ip, std::uint8_t volume)> set_volume;
};

struct RaatClient {
  std::function<Result<std::uint8_t>(const std::string& ip, std::uint16_t port)> get_volume;
  std::function<Status(const std::string& ip, std::uint16_t port, std::uint8_t volume)> set_volume;
  std::function<std::optional<std::uint16_t>(const std::string& ip)> discover_raat_port;
};

struct Service {
  // Whether the background service's process is alive.
  std::function<bool()> is_alive;
  // One command line to the service socket, answered within `limit`.
  std::function<Status(const std::string& line, std::chrono::milliseconds limit)> send_line;
  // The event written to every subscriber; true when at least one took it.
  std::function<bool(std::string_view event, const std::string& payload_json)> broadcast;
};

struct Shell {
  // The shell's emit to every web view; present once the application handle is stored.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
};

struct Power {
  // Re-evaluates the assertion that keeps the computer awake while `live_monitors` > 0.
  std::function<void(std::uint32_t live_monitors)> sync_assertion;
};

struct FieldReports {
  // Posts the renderer's listening report and closes its listening session.
  std::function<void(const SharedState&, std::string_view renderer_id)> flush_listening_field_report_for;
};

// The monitor's and the track-end gate's questions to the track advance.
struct TrackAdvance {
  std::function<std::optional<setnext_boundary::QueuedSetNext>(const SharedState&, std::string_view renderer_id)>
      read_queued_setnext;
  std::function<void(std::string_view renderer_id, bool setnext_gapless, bool has_queued)> set_advance_context;
  std::function<void(std::string_view renderer_id)> clear_advance_context;
  // (renderer, uri, previous uri, state, previous state)
  std::function<void(std::string_view, std::string_view, std::optional<std::string_view>, std::string_view,
                     std::string_view)>
      observe_transport_sample;
  std::function<void(std::string_view renderer_id, std::string_view state)> observe_gapless_state;
  std::function<bool(std::string_view renderer_id, std::uint64_t rel_ms)> is_stale_previous_duration_sample;
  std::function<void(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                     std::string_view uri)>
      note_start_grace_sample;
  // True when it advanced the track.
  std::function<bool(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                     std::string_view state, std::optional<std::uint32_t> duration_secs)>
      try_engine_stall_watchdog_advance;
  std::function<bool(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                     std::uint64_t duration_ms, std::uint64_t since_start_ms)>
      try_stopped_advance;
  std::function<void(const SharedState&, const std::string& control_url, const std::string& renderer_id,
                     const setnext_boundary::QueuedSetNext&, std::chrono::steady_clock::time_point handed_over)>
      handle_setnext_armed_boundary;
  // Whether the native engine owns this track end (attempt kind, gapless active, SetNext armed).
  std::function<bool(std::string_view renderer_id, std::string_view attempt)> engine_advance_may_proceed;
  std::function<bool(std::string_view renderer_id)> is_boundary_verification_active;
  std::function<void(std::string_view renderer_id)> reset_start_grace;
  std::function<void(std::string_view renderer_id)> cancel_plain_advance_confirm;
  std::function<void(std::string_view renderer_id)> mark_boundary_pending;
  // Whether the web view says a radio session waits for its next item.
  std::function<bool()> radio_session_waiting;
  std::function<void(std::uint8_t volume)> note_last_session_volume;
  // A boundary track end (source, known duration, STOPPED position and duration when the
  // renderer reported its end): marks a plain advance pending, then the track-end gate.
  std::function<bool(const SharedState&, std::string_view renderer_id, std::string_view source,
                     std::optional<std::uint32_t> duration_secs,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at)>
      try_emit_boundary_track_ended;
  // A position sample names the queued SetNext track: the renderer took it by itself. True
  // when the advanced path ran.
  std::function<bool(const SharedState&, std::string_view renderer_id, std::string_view state,
                     const soap::PositionInfo& position)>
      note_queued_track_taken;
  // A play request started a track on the renderer.
  std::function<void(std::string_view renderer_id)> observe_play_transition;
};

struct Neighbours {
  ExclusiveOutput exclusive;
  BluosClient bluos;
  KefClient kef;
  RaatClient raat;
  Service service;
  Shell shell;
  Power power;
  FieldReports field_reports;
  TrackAdvance track_advance;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (every slot empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

// The slots as calls: an empty slot answers its family's "not available yet" error, or, for
// the track advance, as for a renderer with nothing queued.
Status exclusive_pause();
Status exclusive_resume();
Status exclusive_stop();
// Nothing while no exclusive engine exists: all three flags then read false.
ExclusivePlaybackState exclusive_state();
std::optional<std::string> take_pending_open_report();
std::optional<std::string> take_zone_badge_reason();

Status bluos_http_get(const std::string& url);
Status bluos_stop(const std::string& ip);
Status bluos_seek(const std::string& ip, std::uint32_t seconds);
Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip, std::chrono::milliseconds limit);
Status bluos_set_volume(const std::string& ip, std::uint8_t volume);

Result<std::uint8_t> kef_get_volume(const std::string& ip);
Status kef_set_volume(const std::string& ip, std::uint8_t volume);

Result<std::uint8_t> raat_get_volume(const std::string& ip, std::uint16_t port);
Status raat_set_volume(const std::string& ip, std::uint16_t port, std::uint8_t volume);
std::optional<std::uint16_t> raat_discover_port(const std::string& ip);

bool service_is_alive();
Status service_send_line(const std::string& line, std::chrono::milliseconds limit);
bool service_broadcast(std::string_view event, const std::string& payload_json);

// False while no shell is installed.
bool shell_emit(std::string_view event, const std::string& payload_json);
void power_sync_assertion(std::uint32_t live_monitors);
void flush_listening_field_report_for(const SharedState& state, std::string_view renderer_id);

namespace track_advance {

std::optional<setnext_boundary::QueuedSetNext> read_queued_setnext(const SharedState& state,
                                                                   std::string_view renderer_id);
void set_advance_context(std::string_view renderer_id, bool setnext_gapless, bool has_queued);
void clear_advance_context(std::string_view renderer_id);
void observe_transport_sample(std::string_view renderer_id, std::string_view uri,
                              std::optional<std::string_view> previous_uri, std::string_view state,
                              std::string_view previous_state);
void observe_gapless_state(std::string_view renderer_id, std::string_view state);
bool is_stale_previous_duration_sample(std::string_view renderer_id, std::uint64_t rel_ms);
void note_start_grace_sample(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                             std::string_view uri);
bool try_engine_stall_watchdog_advance(std::string_view renderer_id, std::uint64_t rel_ms, std::uint64_t duration_ms,
                                       std::string_view state, std::optional<std::uint32_t> duration_secs);
bool try_stopped_advance(std::string_view renderer_id, std::string_view state, std::uint64_t position_ms,
                         std::uint64_t duration_ms, std::uint64_t since_start_ms);
void handle_setnext_armed_boundary(const SharedState& state, const std::string& control_url,
                                   const std::string& renderer_id, const setnext_boundary::QueuedSetNext& queued,
                                   std::chrono::steady_clock::time_point handed_over);
bool engine_advance_may_proceed(std::string_view renderer_id, std::string_view attempt);
bool is_boundary_verification_active(std::string_view renderer_id);
void reset_start_grace(std::string_view renderer_id);
void cancel_plain_advance_confirm(std::string_view renderer_id);
void mark_boundary_pending(std::string_view renderer_id);
bool radio_session_waiting();
void note_last_session_volume(std::uint8_t volume);
// Without the slot: the track-end gate alone.
bool try_emit_boundary_track_ended(const SharedState& state, std::string_view renderer_id, std::string_view source,
                                   std::optional<std::uint32_t> duration_secs,
                                   std::optional<std::pair<std::uint64_t, std::uint64_t>> stopped_at);
bool note_queued_track_taken(const SharedState& state, std::string_view renderer_id, std::string_view state_text,
                             const soap::PositionInfo& position);
// Without the slot: the track-end session is cleared.
void observe_play_transition(std::string_view renderer_id);

}  // namespace track_advance

}  // namespace corvane::transport_neighbours
