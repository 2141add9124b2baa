#include "command_table.hpp"

#include <algorithm>
#include <array>

namespace corvane::app {
namespace {

constexpr std::array<std::string_view, 161> kAllCommands = {
    // service, sign-in and remote access
    "get_sign_in_service_state", "get_auth_health", "begin_auth_seed_nonce",
    "verify_daemon_installation", "repair_background_service", "get_daemon_status",
    "stop_daemon", "start_daemon", "full_uninstall", "uninstall_daemon", "install_daemon",
    "clear_credentials", "ensure_fresh_token", "seed_credentials", "write_auth_json",
    "read_auth_json", "set_auth_token", "check_headless_service_status",
    "shutdown_remote_access", "auto_enable_remote_access", "stop_headless_service",
    "start_headless_service", "get_machine_id", "query_daemon_tunnel_url", "get_tunnel_url",
    // web state, playback session, IPC probe
    "report_web_state_seed", "set_web_state_entries", "set_web_state_entry",
    "get_web_state_entries", "persist_last_playback_session", "get_last_playback_session",
    "observe_track_transition", "is_local_file_server_healthy", "ipc_transport_probe",
    "get_ipc_transport_config", "get_connector_info", "get_environment",
    // web-view boot, diagnostics, logs, power
    "webview_report_boot_paint", "frontend_freshness_note_auto_reload_flag",
    "webview_report_bundle_sha", "diagnostic_log_js", "reattach_playback_session",
    "set_radio_session_waiting_cmd", "release_awake", "hold_awake", "set_playback_active",
    "escape_hatch_reset", "read_support_log_snippet", "export_logs_zip", "reveal_logs_in_finder",
    // playback and transport
    "play_local_file", "play_uri", "set_next_uri", "seek", "get_volume", "stop", "pause", "play",
    "get_transport_info", "multizone_pause", "multizone_stop", "clear_next_uri", "set_uri",
    "set_volume", "set_renderer_gapless_enabled", "set_renderer_resync_delay", "rename_renderer",
    "get_renderers", "get_proxy_port", "get_proxy_info",
    // multizone, device probe, network warm-up, transport bridge
    "warm_local_network_access", "multizone_play", "probe_device_ip", "local_transport_bridge",
    // DAC capability and DSD policy
    "get_dac_capability", "get_renderer_dsd_ui_policy", "get_force_pcm_for_dsd",
    "set_force_pcm_for_dsd", "check_usb_driver_status",
    // update check, reconcile, network
    "refresh_windows_network_discovery", "enable_microphone_after_consent",
    "repair_windows_firewall_access", "check_for_updates_manual", "set_pinned_ips",
    "get_pinned_ips", "get_network_id",
    // audio devices and the exclusive engine
    "exclusive_get_state", "exclusive_stop", "exclusive_resume", "exclusive_pause",
    "set_device_sample_rate", "set_exclusive_mode", "save_device_verified_format",
    "get_device_hardware_formats", "restore_default_audio_output", "set_audio_output_device",
    "get_audio_output_devices", "exclusive_play",
    // library
    "local_library_get_scan_walk_progress", "local_library_set_interactive",
    "local_library_update_track", "local_library_update_artist", "local_library_update_album",
    "local_library_remove_all", "local_library_get_source_summary",
    "local_library_evict_enrichment_covers", "local_library_reset_catalog",
    "local_library_wipe_all", "local_library_clear_source", "local_library_cleanup_missing_files",
    "local_library_remove_album", "local_library_reread_album", "local_library_delete_album",
    "local_library_get_artwork_bytes", "local_library_list_directory",
    "local_library_get_health_status", "local_library_get_capabilities",
    "local_library_force_retry_source", "local_library_retry_all_enrichment_failures",
    "local_library_retry_all_scan_skips", "local_library_retry_scan_skip",
    "local_library_list_scan_skips", "local_library_cancel_scan", "local_library_scan_sources",
    "local_library_rescan_source", "local_library_remove_source", "local_library_add_sources",
    "local_library_add_source", "local_library_list_sources", "local_library_get_cover_stats",
    "local_library_get_stats", "local_library_get_diff", "local_library_get_version",
    "local_library_search", "local_library_get_track", "local_library_get_tracks",
    "local_library_get_artist", "local_library_get_labels", "local_library_get_composers",
    "local_library_get_artists", "local_library_get_album", "local_library_get_albums",
    "read_cover_art_batch", "read_cover_art_from_path", "read_cover_art_for_album",
    "read_cover_art", "list_directory", "browse_directory", "check_sources_accessible",
    "attempt_wake_library_source", "check_source_health", "recheck_fda_permission",
    "open_fda_settings", "retry_local_core_init", "reset_local_db", "set_library_paths",
    "register_file_url", "pick_music_folders", "reconcile_source_manual", "cancel_scan",
    "scan_library",
};

// Commands with a handler that the access list nevertheless leaves out. The page's DSD
// settings ask for a zone's DSD controls, so that policy is admitted; the page keeps its last
// zone through the last-session pair, so those are admitted too.
constexpr std::array<std::string_view, 8> kNotAdmitted = {
    "local_library_get_source_summary",
    "local_library_cleanup_missing_files",
    "local_library_retry_all_enrichment_failures",
    "local_library_retry_all_scan_skips",
    "local_library_retry_scan_skip",
    "local_library_list_scan_skips",
    "save_device_verified_format",
    "observe_track_transition",
};

// Admitted names that no command answers: the page gets the "not found" rejection.
constexpr std::array<std::string_view, 8> kAdmittedWithoutCommand = {
    "zelto_message", "get_dsp_config", "get_zones",    "list_audio_devices",
    "scan_music_folder", "start_scan", "stop_scan", "write_library_sources",
};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const std::string_view> all_command_names() { return kAllCommands; }

bool command_admitted(std::string_view name) {
  if (contains(kAdmittedWithoutCommand, name)) return true;
  return contains(kAllCommands, name) && !contains(kNotAdmitted, name);
}

std::size_t admitted_command_count() {
  return kAllCommands.size() - kNotAdmitted.size() + kAdmittedWithoutCommand.size();
}

}  // namespace corvane::app
