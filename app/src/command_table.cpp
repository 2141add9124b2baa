#include "command_table.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "commands/command_bodies.hpp"

namespace corvane::app {
namespace {

// The rows name their kinds, admissions and argument types unqualified; the names stay in this
// namespace, clear of the files batched with this one.
namespace rows {
using enum CommandKind;
using enum Admission;
using enum ArgType;

// One row a command: name, how it is answered, whether the access list admits it, its
// arguments in the order they are decoded, its body. The access list leaves out the library's
// maintenance commands and the verified-format save; the page's DSD settings ask for a zone's
// DSD controls and it keeps its last zone through the last-session pair, so those are admitted.
constexpr auto kCommands = std::to_array<Command>({
    // DAC capability and DSD policy.
    {"get_dac_capability", Sync, Admitted, {required_arg("deviceName", Text)}, commands::get_dac_capability},
    {"get_renderer_dsd_ui_policy", Sync, Admitted,
     {required_arg("rendererId", Text)},
     commands::get_renderer_dsd_ui_policy},
    {"get_force_pcm_for_dsd", Sync, Admitted, {}, commands::get_force_pcm_for_dsd},
    {"set_force_pcm_for_dsd", Sync, Admitted, {required_arg("enabled", Bool)}, commands::set_force_pcm_for_dsd},
    {"check_usb_driver_status", Sync, Admitted,
     {required_arg("deviceName", Text)},
     commands::check_usb_driver_status},

    // Page diagnostics, where the native side listens, pinned addresses, the update check.
    {"diagnostic_log_js", Sync, Admitted,
     {required_arg("level", Text), required_arg("category", Text), required_arg("message", Text),
      optional_arg("data", Json)},
     commands::diagnostic_log_js},
    {"is_local_file_server_healthy", Sync, Admitted, {}, commands::is_local_file_server_healthy},
    {"ipc_transport_probe", Sync, Admitted,
     {optional_arg_ignoring_mismatch("probeId", Text)},
     commands::ipc_transport_probe},
    {"get_environment", Async, Admitted, {}, commands::get_environment},
    {"get_proxy_port", Async, Admitted, {}, commands::get_proxy_port},
    {"get_ipc_transport_config", Async, Admitted, {}, commands::get_ipc_transport_config},
    {"get_renderers", Async, Admitted, {}, commands::get_renderers},
    {"set_pinned_ips", Async, Admitted, {required_arg("ips", Json)}, commands::set_pinned_ips},
    {"get_pinned_ips", Async, Admitted, {}, commands::get_pinned_ips},
    {"check_for_updates_manual", Async, Admitted, {}, commands::check_for_updates_manual},

    // Playback, transport and renderer settings.
    {"play_uri", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("uri", Text), required_arg("title", Text),
      required_arg("artist", Text), required_arg("album", Text), required_arg("formatId", U32),
      required_arg("durationSecs", U32), optional_arg("artUrl", Text), optional_arg("startSeconds", U32)},
     commands::play_uri},
    {"play_local_file", Async, Admitted,
     {required_arg("filePath", Text), required_arg("rendererId", Text), required_arg("title", Text),
      required_arg("artist", Text), required_arg("album", Text), required_arg("durationSecs", U32),
      optional_arg("artworkId", Text), optional_arg("sampleRate", U32), optional_arg("bitDepth", U8),
      optional_arg("channelCount", U16), optional_arg("fileSize", U64)},
     commands::play_local_file},
    {"set_next_uri", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("uri", Text), required_arg("title", Text),
      required_arg("artist", Text), required_arg("album", Text), required_arg("formatId", U32),
      required_arg("durationSecs", U32), optional_arg("artUrl", Text), optional_arg("sampleRate", U32),
      optional_arg("bitDepth", U8), optional_arg("channelCount", U16), optional_arg("fileSize", U64)},
     commands::set_next_uri},
    {"seek", Async, Admitted, {required_arg("rendererId", Text), required_arg("seconds", U32)}, commands::seek},
    {"stop", Async, Admitted, {required_arg("rendererId", Text)}, commands::stop},
    {"pause", Async, Admitted, {required_arg("rendererId", Text)}, commands::pause},
    {"play", Async, Admitted, {required_arg("rendererId", Text)}, commands::play},
    {"get_volume", Async, Admitted, {required_arg("rendererId", Text)}, commands::get_volume},
    {"get_transport_info", Async, Admitted, {required_arg("rendererId", Text)}, commands::get_transport_info},
    {"multizone_pause", Async, Admitted, {}, commands::multizone_pause},
    {"multizone_stop", Async, Admitted, {}, commands::multizone_stop},
    {"clear_next_uri", Async, Admitted, {required_arg("rendererId", Text)}, commands::clear_next_uri},
    {"set_uri", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("uri", Text), required_arg("metadata", Text)},
     commands::set_uri},
    {"set_volume", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("volume", U8)},
     commands::set_volume},
    {"set_renderer_gapless_enabled", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("enabled", Bool)},
     commands::set_renderer_gapless_enabled},
    {"set_renderer_resync_delay", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("delayMs", U32)},
     commands::set_renderer_resync_delay},
    {"rename_renderer", Async, Admitted,
     {required_arg("rendererId", Text), required_arg("customName", Text)},
     commands::rename_renderer},

    // Verified device formats and the page's track transitions.
    {"save_device_verified_format", Async, LeftOut,
     {required_arg("deviceKey", Text), required_arg("sampleRate", U32), required_arg("bitDepth", U32),
      required_arg("formatType", Text), optional_arg("layout", Text), optional_arg("dsdRate", Text)},
     commands::save_device_verified_format},
    {"observe_track_transition", Sync, LeftOut,
     {required_arg("rendererId", Text), optional_arg("trackId", Text), optional_arg("source", Text)},
     commands::observe_track_transition},

    // Library: sources, covers, enrichment, catalogue reads and edits.
    {"local_library_add_source", Async, Admitted,
     {required_arg("input", commands::decode_source_mutation_arg)},
     commands::local_library_add_source},
    {"local_library_add_sources", Async, Admitted,
     {required_arg("input", commands::decode_add_sources_input_arg)},
     commands::local_library_add_sources},
    {"read_cover_art", Async, Admitted,
     {required_arg("hash", Text), optional_arg("preferThumb", Bool)},
     commands::read_cover_art},
    {"local_library_evict_enrichment_covers", Async, Admitted,
     {optional_arg("dryRun", Bool)},
     commands::local_library_evict_enrichment_covers},
    {"local_library_retry_all_enrichment_failures", Async, LeftOut,
     {},
     commands::local_library_retry_all_enrichment_failures},
    {"local_library_get_albums", Async, Admitted,
     {optional_arg("params", commands::decode_list_params_arg)},
     commands::local_library_get_albums},
    {"local_library_get_album", Async, Admitted, {required_arg("id", Text)}, commands::local_library_get_album},
    {"local_library_get_tracks", Async, Admitted,
     {optional_arg("params", commands::decode_list_params_arg)},
     commands::local_library_get_tracks},
    {"local_library_get_track", Async, Admitted, {required_arg("id", Text)}, commands::local_library_get_track},
    {"local_library_search", Async, Admitted,
     {required_arg("params", commands::decode_search_params_arg)},
     commands::local_library_search},
    {"local_library_get_artists", Async, Admitted,
     {optional_arg("params", commands::decode_list_params_arg)},
     commands::local_library_get_artists},
    {"local_library_get_artist", Async, Admitted, {required_arg("id", Text)}, commands::local_library_get_artist},
    {"local_library_get_labels", Async, Admitted,
     {optional_arg("params", commands::decode_list_params_arg)},
     commands::local_library_get_labels},
    {"local_library_get_composers", Async, Admitted,
     {optional_arg("params", commands::decode_list_params_arg)},
     commands::local_library_get_composers},
    {"local_library_get_stats", Async, Admitted, {}, commands::local_library_get_stats},
    {"local_library_get_cover_stats", Async, Admitted, {}, commands::local_library_get_cover_stats},
    {"local_library_get_source_summary", Async, LeftOut,
     {required_arg("sourceId", Text)},
     commands::local_library_get_source_summary},
    {"local_library_list_directory", Async, Admitted,
     {required_arg("path", Text)},
     commands::local_library_list_directory},
    {"local_library_get_version", Async, Admitted, {}, commands::local_library_get_version},
    {"local_library_get_diff", Async, Admitted,
     {optional_arg("sinceVersion", I64)},
     commands::local_library_get_diff},
    {"local_library_get_capabilities", Async, Admitted, {}, commands::local_library_get_capabilities},
    {"local_library_get_health_status", Async, Admitted, {}, commands::local_library_get_health_status},
    {"local_library_update_artist", Async, Admitted,
     {required_arg("id", Text), optional_arg("name", Text), optional_arg("sortName", Text),
      optional_arg("imageUrl", Text), optional_arg("imageSource", Text), optional_arg("enrichmentAttemptedAt", Text)},
     commands::local_library_update_artist},
    {"local_library_delete_album", Async, Admitted, {required_arg("id", Text)}, commands::local_library_delete_album},
    {"local_library_remove_source", Async, Admitted,
     {required_arg("id", Text)},
     commands::local_library_remove_source},
    {"read_cover_art_batch", Async, Admitted,
     {required_arg("hashes", TextList), optional_arg("preferThumb", Bool)},
     commands::read_cover_art_batch},
    {"read_cover_art_for_album", Async, Admitted,
     {required_arg("albumId", Text), optional_arg("preferThumb", Bool)},
     commands::read_cover_art_for_album},
    {"read_cover_art_from_path", Async, Admitted,
     {required_arg("albumPath", Text)},
     commands::read_cover_art_from_path},
    {"local_library_get_artwork_bytes", Async, Admitted,
     {required_arg("artworkId", Text)},
     commands::local_library_get_artwork_bytes},

    // Library: scans, scan skips, resets, folders and disk access.
    {"scan_library", Async, Admitted,
     {optional_arg("sources", commands::decode_scan_sources_arg), optional_arg("paths", Json)},
     commands::scan_library},
    {"cancel_scan", Async, Admitted, {}, commands::cancel_scan},
    {"local_library_scan_sources", Async, Admitted,
     {required_arg("sources", commands::decode_scan_sources_arg)},
     commands::local_library_scan_sources},
    {"local_library_rescan_source", Async, Admitted,
     {required_arg("id", Text), optional_arg("scanPath", Text)},
     commands::local_library_rescan_source},
    {"local_library_cancel_scan", Async, Admitted, {}, commands::local_library_cancel_scan},
    {"local_library_wipe_all", Async, Admitted, {}, commands::local_library_wipe_all},
    {"local_library_reset_catalog", Async, Admitted, {}, commands::local_library_reset_catalog},
    {"local_library_remove_all", Async, Admitted, {}, commands::local_library_remove_all},
    {"local_library_list_scan_skips", Async, LeftOut,
     {optional_arg("limit", U32), optional_arg("offset", U32)},
     commands::local_library_list_scan_skips},
    {"local_library_retry_scan_skip", Async, LeftOut,
     {required_arg("skipId", I64)},
     commands::local_library_retry_scan_skip},
    {"local_library_retry_all_scan_skips", Async, LeftOut, {}, commands::local_library_retry_all_scan_skips},
    {"local_library_get_scan_walk_progress", Sync, Admitted, {}, commands::local_library_get_scan_walk_progress},
    {"local_library_force_retry_source", Async, Admitted,
     {required_arg("sourceId", Text)},
     commands::local_library_force_retry_source},
    {"local_library_list_sources", Async, Admitted, {}, commands::local_library_list_sources},
    {"local_library_set_interactive", Sync, Admitted,
     {required_arg("active", Bool)},
     commands::local_library_set_interactive},
    {"local_library_update_track", Async, Admitted,
     {required_arg("id", Text), optional_arg("title", Text), optional_arg("trackNumber", I32),
      optional_arg("discNumber", I32), optional_arg("year", I32), optional_arg("lyrics", Text),
      optional_arg("lyricsSource", Text)},
     commands::local_library_update_track},
    {"local_library_update_album", Async, Admitted,
     {required_arg("id", Text), optional_arg("title", Text), optional_arg("year", I32),
      optional_arg("albumArtist", Text), optional_arg("discCount", I32), optional_arg("genre", Text),
      optional_arg("coverUrl", Text), optional_arg("coverPath", Text), optional_arg("coverBytesB64", Text),
      optional_arg("coverMime", Text), optional_arg("enrichmentAttemptedAt", Text)},
     commands::local_library_update_album},
    {"local_library_remove_album", Async, Admitted, {required_arg("id", Text)}, commands::local_library_remove_album},
    {"local_library_reread_album", Async, Admitted, {required_arg("id", Text)}, commands::local_library_reread_album},
    {"local_library_clear_source", Async, Admitted,
     {required_arg("sourceId", Text)},
     commands::local_library_clear_source},
    {"set_library_paths", Async, Admitted, {required_arg("paths", TextList)}, commands::set_library_paths},
    {"local_library_cleanup_missing_files", Async, LeftOut, {}, commands::local_library_cleanup_missing_files},
    {"retry_local_core_init", Async, Admitted, {}, commands::retry_local_core_init},
    {"reset_local_db", Async, Admitted, {}, commands::reset_local_db},
    {"check_sources_accessible", Async, Admitted,
     {required_arg("paths", TextList)},
     commands::check_sources_accessible},
    {"attempt_wake_library_source", Async, Admitted,
     {required_arg("sourceId", Text)},
     commands::attempt_wake_library_source},
    {"check_source_health", Async, Admitted, {}, commands::check_source_health},
    {"recheck_fda_permission", Async, Admitted, {}, commands::recheck_fda_permission},
    {"register_file_url", Async, Admitted, {required_arg("filePath", Text)}, commands::register_file_url},
    {"list_directory", Async, Admitted, {required_arg("path", Text)}, commands::list_directory},
    {"browse_directory", Async, Admitted, {required_arg("path", Text)}, commands::browse_directory},
    {"pick_music_folders", Async, Admitted, {}, commands::pick_music_folders},
    {"open_fda_settings", Async, Admitted, {}, commands::open_fda_settings},
    {"reconcile_source_manual", Async, Admitted,
     {required_arg("sourceId", Text), required_arg("sourcePath", Text)},
     commands::reconcile_source_manual},

    // Audio devices and the exclusive engine.
    {"exclusive_get_state", Sync, Admitted, {}, commands::exclusive_get_state},
    {"exclusive_stop", Sync, Admitted, {}, commands::exclusive_stop},
    {"exclusive_resume", Sync, Admitted, {}, commands::exclusive_resume},
    {"exclusive_pause", Sync, Admitted, {}, commands::exclusive_pause},
    {"set_device_sample_rate", Sync, Admitted,
     {required_arg("deviceId", Text), required_arg("sampleRate", F64)},
     commands::set_device_sample_rate},
    {"set_exclusive_mode", Sync, Admitted,
     {required_arg("deviceId", Text), required_arg("enable", Bool)},
     commands::set_exclusive_mode},
    {"get_device_hardware_formats", Sync, Admitted,
     {required_arg("deviceId", Text)},
     commands::get_device_hardware_formats},
    {"restore_default_audio_output", Sync, Admitted, {}, commands::restore_default_audio_output},
    {"set_audio_output_device", Sync, Admitted, {required_arg("deviceId", Text)}, commands::set_audio_output_device},
    {"get_audio_output_devices", Sync, Admitted, {}, commands::get_audio_output_devices},
    {"exclusive_play", Async, Admitted,
     {required_arg("deviceName", Text), required_arg("url", Text), required_arg("sampleRate", U32),
      required_arg("bitDepth", U32), optional_arg("isDsd", Bool)},
     commands::exclusive_play},

    // Multizone, device probe, network warm-up, transport bridge, the last playback session.
    {"multizone_play", Async, Admitted,
     {required_arg("renderers", commands::decode_multizone_renderers_arg), required_arg("uri", Text),
      required_arg("title", Text), required_arg("artist", Text), required_arg("album", Text),
      required_arg("formatId", U32), required_arg("durationSecs", U32), optional_arg("artUrl", Text)},
     commands::multizone_play},
    {"probe_device_ip", Async, Admitted, {required_arg("ip", Text)}, commands::probe_device_ip},
    {"warm_local_network_access", Async, Admitted, {}, commands::warm_local_network_access},
    {"local_transport_bridge", Async, Admitted,
     {required_arg("command", Text), required_arg("args", Json)},
     commands::local_transport_bridge},
    {"persist_last_playback_session", Sync, Admitted,
     {required_arg("zoneId", Text), required_arg("zoneName", Text), optional_arg("zoneType", Text),
      optional_arg("volume", U8)},
     commands::persist_last_playback_session},
    {"get_last_playback_session", Sync, Admitted, {}, commands::get_last_playback_session},

    // The background service, remote access and sign-in.
    {"install_daemon", Async, Admitted, {}, commands::install_daemon},
    {"start_daemon", Async, Admitted, {}, commands::start_daemon},
    {"stop_daemon", Async, Admitted, {}, commands::stop_daemon},
    {"uninstall_daemon", Async, Admitted, {}, commands::uninstall_daemon},
    {"full_uninstall", Async, Admitted, {}, commands::full_uninstall},
    {"check_headless_service_status", Async, Admitted, {}, commands::check_headless_service_status},
    {"start_headless_service", Async, Admitted, {}, commands::start_headless_service},
    {"stop_headless_service", Async, Admitted, {}, commands::stop_headless_service},
    {"get_daemon_status", Async, Admitted, {}, commands::get_daemon_status},
    {"query_daemon_tunnel_url", Async, Admitted, {}, commands::query_daemon_tunnel_url},
    {"verify_daemon_installation", Async, Admitted, {}, commands::verify_daemon_installation},
    {"get_machine_id", Async, Admitted, {}, commands::get_machine_id},
    {"auto_enable_remote_access", Async, Admitted, {}, commands::auto_enable_remote_access},
    {"shutdown_remote_access", Async, Admitted, {}, commands::shutdown_remote_access},
    {"get_tunnel_url", Async, Admitted, {}, commands::get_tunnel_url},
    {"repair_background_service", Async, Admitted, {}, commands::repair_background_service},
    {"get_sign_in_service_state", Sync, Admitted, {}, commands::get_sign_in_service_state},
    {"get_auth_health", Sync, Admitted, {}, commands::get_auth_health},
    {"begin_auth_seed_nonce", Sync, Admitted, {}, commands::begin_auth_seed_nonce},
    {"seed_credentials", Async, Admitted,
     {required_arg("nonce", Text), required_arg("refreshToken", Text), required_arg("userId", Text),
      required_arg("email", Text)},
     commands::seed_credentials},
    {"write_auth_json", Async, Admitted,
     {required_arg("refreshToken", Text), required_arg("userId", Text), required_arg("email", Text)},
     commands::write_auth_json},
    {"read_auth_json", Async, Admitted, {}, commands::read_auth_json},
    {"clear_credentials", Async, Admitted, {}, commands::clear_credentials},

    // Support logs, escape hatch, playback reattach, microphone.
    {"read_support_log_snippet", Async, Admitted,
     {optional_arg("maxBytes", U64)},
     commands::read_support_log_snippet},
    {"export_logs_zip", Async, Admitted, {}, commands::export_logs_zip},
    {"reveal_logs_in_finder", Async, Admitted, {}, commands::reveal_logs_in_finder},
    {"escape_hatch_reset", Async, Admitted, {}, commands::escape_hatch_reset},
    {"reattach_playback_session", Sync, Admitted, {}, commands::reattach_playback_session},
    {"enable_microphone_after_consent", Sync, Admitted, {}, commands::enable_microphone_after_consent},

    // Web state, connector info, network, power, tokens, web-view boot.
    {"set_web_state_entry", Sync, Admitted,
     {required_arg("key", Text), required_arg("value", Text)},
     commands::set_web_state_entry},
    {"set_web_state_entries", Sync, Admitted, {required_arg("entries", TextMap)}, commands::set_web_state_entries},
    {"get_web_state_entries", Sync, Admitted, {}, commands::get_web_state_entries},
    {"report_web_state_seed", Sync, Admitted,
     {required_arg("keysRestored", U32), required_arg("keysSkipped", U32)},
     commands::report_web_state_seed},
    {"get_proxy_info", Async, Admitted, {}, commands::get_proxy_info},
    {"get_connector_info", Async, Admitted, {}, commands::get_connector_info},
    {"get_network_id", Async, Admitted, {}, commands::get_network_id},
    {"refresh_windows_network_discovery", Sync, Admitted, {}, commands::refresh_windows_network_discovery},
    {"repair_windows_firewall_access", Async, Admitted, {}, commands::repair_windows_firewall_access},
    {"hold_awake", Sync, Admitted, {}, commands::hold_awake},
    {"release_awake", Sync, Admitted, {}, commands::release_awake},
    {"set_playback_active", Sync, Admitted, {required_arg("active", Bool)}, commands::set_playback_active},
    {"set_radio_session_waiting_cmd", Sync, Admitted,
     {required_arg("active", Bool)},
     commands::set_radio_session_waiting_cmd},
    {"ensure_fresh_token", Async, Admitted, {}, commands::ensure_fresh_token},
    {"set_auth_token", Async, Admitted, {required_arg("token", Text)}, commands::set_auth_token},
    {"webview_report_boot_paint", Sync, Admitted,
     {required_arg("reason", Text), optional_arg("data", Json)},
     commands::webview_report_boot_paint},
    {"webview_report_bundle_sha", Sync, Admitted,
     {required_arg("url", Text), required_arg("sha", Text), optional_arg("bundleHash", Text)},
     commands::webview_report_bundle_sha},
    {"frontend_freshness_note_auto_reload_flag", Sync, Admitted,
     {required_arg("enabled", Bool)},
     commands::frontend_freshness_note_auto_reload_flag},
});

}  // namespace rows

using rows::kCommands;

// Admitted names that no command answers: the page gets the "not found" rejection.
constexpr std::array<std::string_view, 8> kAdmittedWithoutCommand = {
    "zelto_message", "get_dsp_config", "get_zones",    "list_audio_devices",
    "scan_music_folder", "start_scan", "stop_scan", "write_library_sources",
};

constexpr std::size_t count_left_out() {
  std::size_t left_out = 0;
  for (const Command& command : kCommands) {
    if (command.admission == Admission::LeftOut) ++left_out;
  }
  return left_out;
}

// The commands grouped by name length: the length is the first sieve, so a lookup compares
// bytes only with the few names of the same length.
using LengthIndex = std::array<std::vector<const Command*>, kMaxCommandNameLength + 1>;

const LengthIndex& commands_by_length() {
  static const LengthIndex index = [] {
    LengthIndex built;
    for (const Command& command : kCommands) built[command.name.size()].push_back(&command);
    return built;
  }();
  return index;
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return nullptr;
  for (const Command* command : commands_by_length()[name.size()]) {
    if (command->name == name) return command;
  }
  return nullptr;
}

bool command_admitted(std::string_view name) {
  if (std::find(kAdmittedWithoutCommand.begin(), kAdmittedWithoutCommand.end(), name) !=
      kAdmittedWithoutCommand.end()) {
    return true;
  }
  const Command* command = find_command(name);
  return command != nullptr && command->admission == Admission::Admitted;
}

std::size_t admitted_command_count() {
  return kCommands.size() - count_left_out() + kAdmittedWithoutCommand.size();
}

}  // namespace corvane::app
