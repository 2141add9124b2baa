#pragma once
// The command bodies of the command table, each given the arguments its row declares, already
// decoded, and answering through its invocation.

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_args.hpp"
#include "command_invocation.hpp"
#include "common/result.hpp"

namespace corvane::active_zone_heal {
class TransportFailureBackoff;
}

namespace corvane::upnp {
struct DiscoveryContext;
}

namespace corvane::app::commands {

// The decoders of arguments whose shape belongs to the part that reads them; a failure's text is
// the reason the argument error names.
Result<std::any> decode_multizone_renderers_arg(const nlohmann::json& value);
Result<std::any> decode_list_params_arg(const nlohmann::json& value);
Result<std::any> decode_search_params_arg(const nlohmann::json& value);
Result<std::any> decode_scan_sources_arg(const nlohmann::json& value);
Result<std::any> decode_source_mutation_arg(const nlohmann::json& value);
Result<std::any> decode_add_sources_input_arg(const nlohmann::json& value);

// DAC capability and DSD policy.
void get_dac_capability(CommandInvocation& invocation, const CommandArgs& args);
void get_renderer_dsd_ui_policy(CommandInvocation& invocation, const CommandArgs& args);
void get_force_pcm_for_dsd(CommandInvocation& invocation, const CommandArgs& args);
void set_force_pcm_for_dsd(CommandInvocation& invocation, const CommandArgs& args);
void check_usb_driver_status(CommandInvocation& invocation, const CommandArgs& args);

// The DSD bit rate of a track the page gave a sample rate for: a DSD rate as given; anything
// else is taken as DSD64 (the session lookup only adds a log line). Never fails.
std::uint32_t resolve_dsd_sample_rate_hz(std::uint32_t requested_hz, std::string_view stream_url,
                                         app_state_lock::AppStateLock& state);

// Audio devices and the exclusive engine.
void exclusive_get_state(CommandInvocation& invocation, const CommandArgs& args);
void exclusive_stop(CommandInvocation& invocation, const CommandArgs& args);
void exclusive_pause(CommandInvocation& invocation, const CommandArgs& args);
void exclusive_resume(CommandInvocation& invocation, const CommandArgs& args);
void set_device_sample_rate(CommandInvocation& invocation, const CommandArgs& args);
void set_exclusive_mode(CommandInvocation& invocation, const CommandArgs& args);
void get_device_hardware_formats(CommandInvocation& invocation, const CommandArgs& args);
void restore_default_audio_output(CommandInvocation& invocation, const CommandArgs& args);
void set_audio_output_device(CommandInvocation& invocation, const CommandArgs& args);
void get_audio_output_devices(CommandInvocation& invocation, const CommandArgs& args);
void exclusive_play(CommandInvocation& invocation, const CommandArgs& args);

// Formats the user verified on a device.
void save_device_verified_format(CommandInvocation& invocation, const CommandArgs& args);

// Library sources: adding folders (the sources file only; scans are separate commands).
void local_library_add_source(CommandInvocation& invocation, const CommandArgs& args);
void local_library_add_sources(CommandInvocation& invocation, const CommandArgs& args);

// Covers: one cover by reference; evicting enrichment-only covers.
void read_cover_art(CommandInvocation& invocation, const CommandArgs& args);
void local_library_evict_enrichment_covers(CommandInvocation& invocation, const CommandArgs& args);
// Enrichment: retry every terminal failure.
void local_library_retry_all_enrichment_failures(CommandInvocation& invocation, const CommandArgs& args);

// Catalogue reads.
void local_library_get_albums(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_album(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_tracks(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_track(CommandInvocation& invocation, const CommandArgs& args);
void local_library_search(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_artists(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_artist(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_labels(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_composers(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_stats(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_cover_stats(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_source_summary(CommandInvocation& invocation, const CommandArgs& args);
void local_library_list_directory(CommandInvocation& invocation, const CommandArgs& args);
// The catalogue's version and diff, the build's feature flags, the library's health.
void local_library_get_version(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_diff(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_capabilities(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_health_status(CommandInvocation& invocation, const CommandArgs& args);
// The artist edit, the album delete (catalogue rows only), removing a source.
void local_library_update_artist(CommandInvocation& invocation, const CommandArgs& args);
void local_library_delete_album(CommandInvocation& invocation, const CommandArgs& args);
void local_library_remove_source(CommandInvocation& invocation, const CommandArgs& args);
// Cover reads: a batch of references, one album, a library folder, one artwork row.
void read_cover_art_batch(CommandInvocation& invocation, const CommandArgs& args);
void read_cover_art_for_album(CommandInvocation& invocation, const CommandArgs& args);
void read_cover_art_from_path(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_artwork_bytes(CommandInvocation& invocation, const CommandArgs& args);
// The page's own folder scan and its cancel.
void scan_library(CommandInvocation& invocation, const CommandArgs& args);
void cancel_scan(CommandInvocation& invocation, const CommandArgs& args);
// Library scans: scanning sources, rescanning one, cancelling, lifting a back-off, listing
// the sources, the interactive window.
void local_library_scan_sources(CommandInvocation& invocation, const CommandArgs& args);
void local_library_rescan_source(CommandInvocation& invocation, const CommandArgs& args);
void local_library_cancel_scan(CommandInvocation& invocation, const CommandArgs& args);
void local_library_wipe_all(CommandInvocation& invocation, const CommandArgs& args);
void local_library_reset_catalog(CommandInvocation& invocation, const CommandArgs& args);
void local_library_remove_all(CommandInvocation& invocation, const CommandArgs& args);
void local_library_list_scan_skips(CommandInvocation& invocation, const CommandArgs& args);
void local_library_retry_scan_skip(CommandInvocation& invocation, const CommandArgs& args);
void local_library_retry_all_scan_skips(CommandInvocation& invocation, const CommandArgs& args);
void local_library_get_scan_walk_progress(CommandInvocation& invocation, const CommandArgs& args);
void local_library_force_retry_source(CommandInvocation& invocation, const CommandArgs& args);
void local_library_list_sources(CommandInvocation& invocation, const CommandArgs& args);
void local_library_set_interactive(CommandInvocation& invocation, const CommandArgs& args);
// Edits, removal, re-read, clearing a source, library folders, local file registration.
void local_library_update_track(CommandInvocation& invocation, const CommandArgs& args);
void local_library_update_album(CommandInvocation& invocation, const CommandArgs& args);
void local_library_remove_album(CommandInvocation& invocation, const CommandArgs& args);
void local_library_reread_album(CommandInvocation& invocation, const CommandArgs& args);
void local_library_clear_source(CommandInvocation& invocation, const CommandArgs& args);
void set_library_paths(CommandInvocation& invocation, const CommandArgs& args);
void local_library_cleanup_missing_files(CommandInvocation& invocation, const CommandArgs& args);
void retry_local_core_init(CommandInvocation& invocation, const CommandArgs& args);
void reset_local_db(CommandInvocation& invocation, const CommandArgs& args);
void check_sources_accessible(CommandInvocation& invocation, const CommandArgs& args);
void attempt_wake_library_source(CommandInvocation& invocation, const CommandArgs& args);
void check_source_health(CommandInvocation& invocation, const CommandArgs& args);
void recheck_fda_permission(CommandInvocation& invocation, const CommandArgs& args);
void register_file_url(CommandInvocation& invocation, const CommandArgs& args);
void list_directory(CommandInvocation& invocation, const CommandArgs& args);
void browse_directory(CommandInvocation& invocation, const CommandArgs& args);
void pick_music_folders(CommandInvocation& invocation, const CommandArgs& args);
void open_fda_settings(CommandInvocation& invocation, const CommandArgs& args);
void reconcile_source_manual(CommandInvocation& invocation, const CommandArgs& args);

// Diagnostics from the page.
void diagnostic_log_js(CommandInvocation& invocation, const CommandArgs& args);

// Where the native side listens and what it talks to.
void is_local_file_server_healthy(CommandInvocation& invocation, const CommandArgs& args);
void get_environment(CommandInvocation& invocation, const CommandArgs& args);
void get_proxy_port(CommandInvocation& invocation, const CommandArgs& args);
void ipc_transport_probe(CommandInvocation& invocation, const CommandArgs& args);
void get_ipc_transport_config(CommandInvocation& invocation, const CommandArgs& args);
void set_pinned_ips(CommandInvocation& invocation, const CommandArgs& args);
void get_pinned_ips(CommandInvocation& invocation, const CommandArgs& args);

// The manual update check: answers null at once; the outcome follows as events.
void check_for_updates_manual(CommandInvocation& invocation, const CommandArgs& args);

// The background service.
void install_daemon(CommandInvocation& invocation, const CommandArgs& args);
void start_daemon(CommandInvocation& invocation, const CommandArgs& args);
void stop_daemon(CommandInvocation& invocation, const CommandArgs& args);
void uninstall_daemon(CommandInvocation& invocation, const CommandArgs& args);
void full_uninstall(CommandInvocation& invocation, const CommandArgs& args);
void check_headless_service_status(CommandInvocation& invocation, const CommandArgs& args);
void start_headless_service(CommandInvocation& invocation, const CommandArgs& args);
void stop_headless_service(CommandInvocation& invocation, const CommandArgs& args);
void get_daemon_status(CommandInvocation& invocation, const CommandArgs& args);
void query_daemon_tunnel_url(CommandInvocation& invocation, const CommandArgs& args);
void verify_daemon_installation(CommandInvocation& invocation, const CommandArgs& args);
void get_machine_id(CommandInvocation& invocation, const CommandArgs& args);
// Remote access: the service's tunnel, or the application's own while the service cannot run.
void auto_enable_remote_access(CommandInvocation& invocation, const CommandArgs& args);
void shutdown_remote_access(CommandInvocation& invocation, const CommandArgs& args);
void get_tunnel_url(CommandInvocation& invocation, const CommandArgs& args);
void repair_background_service(CommandInvocation& invocation, const CommandArgs& args);
void get_sign_in_service_state(CommandInvocation& invocation, const CommandArgs& args);
// The sign-in's health in its "auth:health" event form.
void get_auth_health(CommandInvocation& invocation, const CommandArgs& args);

// The sign-in from the page: the seed handshake (a one-time nonce, then the credentials),
// writing and reading the persisted sign-in, and sign-out.
void begin_auth_seed_nonce(CommandInvocation& invocation, const CommandArgs& args);
void seed_credentials(CommandInvocation& invocation, const CommandArgs& args);
void write_auth_json(CommandInvocation& invocation, const CommandArgs& args);
void read_auth_json(CommandInvocation& invocation, const CommandArgs& args);
void clear_credentials(CommandInvocation& invocation, const CommandArgs& args);
// A usable access token (the refresh token only for the shell's own pages), and a token the
// page obtained itself taken into use.
void ensure_fresh_token(CommandInvocation& invocation, const CommandArgs& args);
void set_auth_token(CommandInvocation& invocation, const CommandArgs& args);

// A command that waits for a renderer (seconds, or the SOAP client's limits when it stops
// answering) gets a thread of its own instead of a worker of the runtime or a slot of a
// shared pool, so one silent renderer never holds up another's commands. The thread is one of
// `threads` (the context's `command_threads`), joined when they go; without them `work` runs
// on the caller's thread.
void run_on_own_thread(const std::weak_ptr<runtime::BackgroundTasks>& threads, std::string_view thread_name,
                       std::function<void()> work);

// What a command answers when the app runs without its shared state or its service manager.
inline constexpr std::string_view kNoStateText = "state not managed: AppStateLock";
inline constexpr std::string_view kNoServiceManagerText = "state not managed: ServiceManager";

// Null (or the value) on success, the error text otherwise.
inline void answer_status(const AnswerChannel& answer, const Status& status) {
  if (status) {
    answer.resolve(nullptr);
  } else {
    answer.reject(status.error().message);
  }
}

template <typename T>
void answer_status(const AnswerChannel& answer, const Result<T>& value) {
  if (value) {
    answer.resolve(*value);
  } else {
    answer.reject(value.error().message);
  }
}

// The page's report that a renderer moved to another track; always null.
void observe_track_transition(CommandInvocation& invocation, const CommandArgs& args);

// Playback: a URL or a library file on a renderer. Each play answers once the renderer plays
// or the play failed.
void play_uri(CommandInvocation& invocation, const CommandArgs& args);
void play_local_file(CommandInvocation& invocation, const CommandArgs& args);

// Transport: each answers once the renderer did (or refused) what was asked.
void set_next_uri(CommandInvocation& invocation, const CommandArgs& args);
void seek(CommandInvocation& invocation, const CommandArgs& args);
void stop(CommandInvocation& invocation, const CommandArgs& args);
void pause(CommandInvocation& invocation, const CommandArgs& args);
void play(CommandInvocation& invocation, const CommandArgs& args);
void clear_next_uri(CommandInvocation& invocation, const CommandArgs& args);
void get_volume(CommandInvocation& invocation, const CommandArgs& args);
void get_transport_info(CommandInvocation& invocation, const CommandArgs& args);
void set_uri(CommandInvocation& invocation, const CommandArgs& args);
// Answers at once; the volume is applied after the burst's last request.
void set_volume(CommandInvocation& invocation, const CommandArgs& args);

// Group playback: the group start answers one result per started renderer.
void multizone_play(CommandInvocation& invocation, const CommandArgs& args);
void multizone_pause(CommandInvocation& invocation, const CommandArgs& args);
void multizone_stop(CommandInvocation& invocation, const CommandArgs& args);
// A transport command for a member of the running group ends the group's drift monitor.
void note_transport_command_for_group(const CommandInvocation& invocation);

// The last playback session (answer at once).
void persist_last_playback_session(CommandInvocation& invocation, const CommandArgs& args);
void get_last_playback_session(CommandInvocation& invocation, const CommandArgs& args);

// Device probe by address, network warm-up and the local transport bridge.
void probe_device_ip(CommandInvocation& invocation, const CommandArgs& args);
void warm_local_network_access(CommandInvocation& invocation, const CommandArgs& args);
void local_transport_bridge(CommandInvocation& invocation, const CommandArgs& args);
// The address `probe_device_ip` probes: the typed text trimmed, an IPv4 literal only.
Result<std::string> manual_probe_address(std::string_view typed);
// "rendererId" (or, only when that key is absent, "renderer_id") when it is a text.
std::optional<std::string> bridge_renderer_id(const nlohmann::json& args);
// The bridge command's per-renderer back-off after the command ran: only a failure that names
// a renderer the registry does not know ("Renderer ... not found") counts; a success forgets
// the count. Nothing is kept without a renderer id.
void record_bridge_outcome(active_zone_heal::TransportFailureBackoff& backoff,
                           const std::optional<std::string>& renderer_id, std::string_view command,
                           const Result<nlohmann::json>& outcome);
// Adds the renderer at `address` with the running discovery's emitter; before discovery runs,
// "renderer discovery is still starting: {} was not probed, try again in a moment".
Result<std::string> probe_with_discovery(const std::shared_ptr<const upnp::DiscoveryContext>& discovery,
                                         const std::shared_ptr<app_state_lock::AppStateLock>& state,
                                         const std::string& address);

// Renderer settings: each answers once the file is written and "renderers-updated" sent.
void set_renderer_gapless_enabled(CommandInvocation& invocation, const CommandArgs& args);
void set_renderer_resync_delay(CommandInvocation& invocation, const CommandArgs& args);
void rename_renderer(CommandInvocation& invocation, const CommandArgs& args);

// The renderer list for the picker: settings applied, faces folded, names made distinct.
void get_renderers(CommandInvocation& invocation, const CommandArgs& args);

// The support logs: the snippet for a support request, the diagnostics zip on the Desktop, and
// the current log shown in the file manager.
void read_support_log_snippet(CommandInvocation& invocation, const CommandArgs& args);
void export_logs_zip(CommandInvocation& invocation, const CommandArgs& args);
void reveal_logs_in_finder(CommandInvocation& invocation, const CommandArgs& args);

// The display-profile reset after the user's confirmation (null when declined), and the
// engine's session for a page that came back.
void escape_hatch_reset(CommandInvocation& invocation, const CommandArgs& args);
void reattach_playback_session(CommandInvocation& invocation, const CommandArgs& args);
// The user agreed to voice input inside the interface: microphone capture is granted from now on.
void enable_microphone_after_consent(CommandInvocation& invocation, const CommandArgs& args);

// The page's stored preferences (answer at once).
void set_web_state_entry(CommandInvocation& invocation, const CommandArgs& args);
void set_web_state_entries(CommandInvocation& invocation, const CommandArgs& args);
void get_web_state_entries(CommandInvocation& invocation, const CommandArgs& args);
void report_web_state_seed(CommandInvocation& invocation, const CommandArgs& args);

// Where renderers reach the proxy, and this build's identity.
void get_proxy_info(CommandInvocation& invocation, const CommandArgs& args);
void get_connector_info(CommandInvocation& invocation, const CommandArgs& args);

// The network the computer is on; the two commands whose work exists only on Windows.
void get_network_id(CommandInvocation& invocation, const CommandArgs& args);
void refresh_windows_network_discovery(CommandInvocation& invocation, const CommandArgs& args);
void repair_windows_firewall_access(CommandInvocation& invocation, const CommandArgs& args);

// The web view's playback reports behind the power assertion.
void hold_awake(CommandInvocation& invocation, const CommandArgs& args);
void release_awake(CommandInvocation& invocation, const CommandArgs& args);
void set_playback_active(CommandInvocation& invocation, const CommandArgs& args);
void set_radio_session_waiting_cmd(CommandInvocation& invocation, const CommandArgs& args);

// The page's reports about its boot: first paint, bundle identity, the auto-reload opt-in.
void webview_report_boot_paint(CommandInvocation& invocation, const CommandArgs& args);
void webview_report_bundle_sha(CommandInvocation& invocation, const CommandArgs& args);
void frontend_freshness_note_auto_reload_flag(CommandInvocation& invocation, const CommandArgs& args);

}  // namespace corvane::app::commands
