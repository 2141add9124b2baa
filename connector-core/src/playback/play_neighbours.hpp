#pragma once
// What the play road hands to areas that are built elsewhere or later: the transport
// monitors, the last playback session, plain-advance confirmation, field reports, the
// exclusive local output, BluOS players, the renderer probes and cloud guidance of endpoint
// completion, source health, the boot catalogue and share remounts. The application installs
// the slots it has; an empty slot is skipped where the step is bookkeeping, and answers with a
// clear "not available yet" error where the step would have played.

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
#include "playback/playback_strategy.hpp"
#include "state/device_guidance.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::play_neighbours {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kBluosUnavailable = "BluOS playback not available yet";

struct MonitorStart {
  std::string renderer_id;
  std::string control_url;
  std::uint32_t duration_secs = 0;
  bool timer_mode = false;
  bool setnext_gapless = false;
};

struct Monitors {
  std::function<void(std::string_view reason)> abort_all_transport_monitors;
  std::function<void(const MonitorStart&)> start_transport_monitor;
  std::function<void(std::string_view renderer_id, std::uint32_t duration_secs)> start_exclusive_evidence_monitor;
  // The local-file road: replaces every monitor by one for this renderer.
  std::function<void(const renderer::Renderer&, std::uint32_t duration_secs, std::string_view reason)>
      arm_transport_monitor_for_renderer;
  std::function<void(std::string_view renderer_id)> clear_track_end_session;
};

struct TrackAdvance {
  // Zone id, zone name, zone type.
  std::function<void(std::string_view id, std::string_view name, std::string_view type)> note_last_playback_session;
  std::function<bool(std::string_view renderer_id)> take_plain_advance_pending;
  std::function<void(const SharedState&, std::string_view renderer_id, std::optional<std::string> control_url,
                     const playback_strategy::TrackParams&)>
      spawn_plain_advance_confirm;
};

struct FieldReports {
  // The renderer, whether the play worked, the error or note.
  std::function<void(const renderer::Renderer&, bool success, std::optional<std::string> note)> send_field_report;
  std::function<void(const SharedState&, std::string_view renderer_id)> flush_listening_field_report_for;
};

struct ExclusiveOutput {
  // The renderer, URI, rate, bits, DSD flag: plays on the computer's own output.
  std::function<Status(const renderer::Renderer&, std::string_view uri, std::uint32_t rate, std::uint32_t bits,
                       bool is_dsd)>
      exclusive_play_url;
  std::function<bool(std::string_view uri)> should_skip_play_uri_exclusive_reopen;
  std::function<void()> stop_local_exclusive_playback;
};

struct Bluos {
  std::function<Status(std::string_view ip, std::string_view url, std::string_view title, std::string_view artist,
                       std::string_view album, const std::optional<std::string>& art_url)>
      play_url;
  std::function<Status(std::string_view ip)> clear_queue;
  std::function<Status(std::string_view ip)> stop;
  std::function<Status(std::string_view ip, std::uint32_t seconds)> seek;
  std::function<bool(std::string_view ip)> probe_device;
};

struct EndpointProbes {
  // Probes an address for a UPnP face and upgrades the registry record when one answers.
  std::function<void(const SharedState&, const std::string& renderer_id, const std::string& ip,
                     const std::vector<std::uint16_t>& hint_ports)>
      probe_upnp_for_sood_device_ondemand;
  // The unicast rescue probe of a dual-stack device; true when a renderer was registered.
  std::function<bool(const SharedState&, const std::string& ip)> rediscovery_probe;
  std::function<std::optional<intelligence::IntelligenceGuidance>(const renderer::Renderer&,
                                                                 const intelligence::IntelligenceCache&)>
      query_intelligence;
  std::function<void(renderer::Renderer&, const intelligence::IntelligenceGuidance&)> apply_guidance_to_renderer;
  // (AVTransport control URL, OpenHome playlist URL), each possibly empty.
  std::function<std::pair<std::string, std::string>(const std::string& ip, const intelligence::IntelligenceGuidance&,
                                                    const std::vector<std::uint16_t>& hint_ports)>
      guided_probe;
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& ip,
                                                                  const std::vector<std::uint16_t>& ports)>
      probe_upnp_ports;
};

struct Library {
  // The provisional-catalogue refusal of an action while a boot snapshot is shown.
  std::function<std::optional<std::string>(std::string_view action)> provisional_catalog_action_error;
  // Refreshes the health of the file's source (blocking).
  std::function<void(std::string_view path)> refresh_source_health_for_file;
  // The objection of the file's source as a JSON text, or nothing when healthy or unknown.
  std::function<std::optional<std::string>(std::string_view path)> check_file_source_health;
  // Wakes and remounts the network share of the file; true when the remount was verified.
  std::function<bool(std::string_view path)> attempt_play_time_remount_for_file;
};

struct Diagnostics {
  // Whether the proxy failed to convert the stream behind the URL (the proxy's transcode record).
  std::function<bool(std::string_view stream_url)> network_session_transcode_failed;
  // A diagnostics snapshot for the trigger, with no device.
  std::function<void(std::string_view trigger)> schedule_incident_snapshot;
};

struct Neighbours {
  Monitors monitors;
  Diagnostics diagnostics;
  TrackAdvance track_advance;
  FieldReports field_reports;
  ExclusiveOutput exclusive;
  Bluos bluos;
  EndpointProbes probes;
  Library library;
};

// Replaces the installed set; safe from any thread.
void install(Neighbours neighbours);
// The installed set (every slot empty before install).
std::shared_ptr<const Neighbours> current();
// Every slot of the set by name, and whether it is filled.
std::vector<hook_slots::Slot> slots(const Neighbours& set);

}  // namespace corvane::play_neighbours
