#include "command_handler.hpp"

#include <array>
#include <memory>
#include <vector>

#include "command_table.hpp"
#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "ipc/event_pipe.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::app {
namespace {

constexpr auto kEntries = std::to_array<CommandEntry>({
    {"get_dac_capability", CommandKind::Sync, commands::get_dac_capability},
    {"get_renderer_dsd_ui_policy", CommandKind::Sync, commands::get_renderer_dsd_ui_policy},
    {"get_force_pcm_for_dsd", CommandKind::Sync, commands::get_force_pcm_for_dsd},
    {"set_force_pcm_for_dsd", CommandKind::Sync, commands::set_force_pcm_for_dsd},
    {"check_usb_driver_status", CommandKind::Sync, commands::check_usb_driver_status},
    {"diagnostic_log_js", CommandKind::Sync, commands::diagnostic_log_js},
    {"is_local_file_server_healthy", CommandKind::Sync, commands::is_local_file_server_healthy},
    {"ipc_transport_probe", CommandKind::Sync, commands::ipc_transport_probe},
    {"get_environment", CommandKind::Async, commands::get_environment},
    {"get_proxy_port", CommandKind::Async, commands::get_proxy_port},
    {"get_ipc_transport_config", CommandKind::Async, commands::get_ipc_transport_config},
    {"get_renderers", CommandKind::Async, commands::get_renderers},
    {"set_pinned_ips", CommandKind::Async, commands::set_pinned_ips},
    {"get_pinned_ips", CommandKind::Async, commands::get_pinned_ips},
    {"check_for_updates_manual", CommandKind::Async, commands::check_for_updates_manual},
    {"play_uri", CommandKind::Async, commands::play_uri},
    {"play_local_file", CommandKind::Async, commands::play_local_file},
    {"set_next_uri", CommandKind::Async, commands::set_next_uri},
    {"seek", CommandKind::Async, commands::seek},
    {"stop", CommandKind::Async, commands::stop},
    {"pause", CommandKind::Async, commands::pause},
    {"play", CommandKind::Async, commands::play},
    {"get_volume", CommandKind::Async, commands::get_volume},
    {"get_transport_info", CommandKind::Async, commands::get_transport_info},
    {"multizone_pause", CommandKind::Async, commands::multizone_pause},
    {"multizone_stop", CommandKind::Async, commands::multizone_stop},
    {"clear_next_uri", CommandKind::Async, commands::clear_next_uri},
    {"set_uri", CommandKind::Async, commands::set_uri},
    {"set_volume", CommandKind::Async, commands::set_volume},
    {"set_renderer_gapless_enabled", CommandKind::Async, commands::set_renderer_gapless_enabled},
    {"set_renderer_resync_delay", CommandKind::Async, commands::set_renderer_resync_delay},
    {"rename_renderer", CommandKind::Async, commands::rename_renderer},
    {"save_device_verified_format", CommandKind::Async, commands::save_device_verified_format},
    {"observe_track_transition", CommandKind::Sync, commands::observe_track_transition},
    {"local_library_add_source", CommandKind::Async, commands::local_library_add_source},
    {"local_library_add_sources", CommandKind::Async, commands::local_library_add_sources},
    {"read_cover_art", CommandKind::Async, commands::read_cover_art},
    {"local_library_evict_enrichment_covers", CommandKind::Async, commands::local_library_evict_enrichment_covers},
    {"local_library_retry_all_enrichment_failures", CommandKind::Async,
     commands::local_library_retry_all_enrichment_failures},
    {"local_library_get_albums", CommandKind::Async, commands::local_library_get_albums},
    {"local_library_get_album", CommandKind::Async, commands::local_library_get_album},
    {"local_library_get_tracks", CommandKind::Async, commands::local_library_get_tracks},
    {"local_library_get_track", CommandKind::Async, commands::local_library_get_track},
    {"local_library_search", CommandKind::Async, commands::local_library_search},
    {"local_library_get_artists", CommandKind::Async, commands::local_library_get_artists},
    {"local_library_get_artist", CommandKind::Async, commands::local_library_get_artist},
    {"local_library_get_labels", CommandKind::Async, commands::local_library_get_labels},
    {"local_library_get_composers", CommandKind::Async, commands::local_library_get_composers},
    {"local_library_get_stats", CommandKind::Async, commands::local_library_get_stats},
    {"local_library_get_cover_stats", CommandKind::Async, commands::local_library_get_cover_stats},
    {"local_library_get_source_summary", CommandKind::Async, commands::local_library_get_source_summary},
    {"local_library_list_directory", CommandKind::Async, commands::local_library_list_directory},
    {"local_library_get_version", CommandKind::Async, commands::local_library_get_version},
    {"local_library_get_diff", CommandKind::Async, commands::local_library_get_diff},
    {"local_library_get_capabilities", CommandKind::Async, commands::local_library_get_capabilities},
    {"local_library_get_health_status", CommandKind::Async, commands::local_library_get_health_status},
    {"local_library_update_artist", CommandKind::Async, commands::local_library_update_artist},
    {"local_library_delete_album", CommandKind::Async, commands::local_library_delete_album},
    {"local_library_remove_source", CommandKind::Async, commands::local_library_remove_source},
    {"read_cover_art_batch", CommandKind::Async, commands::read_cover_art_batch},
    {"read_cover_art_for_album", CommandKind::Async, commands::read_cover_art_for_album},
    {"read_cover_art_from_path", CommandKind::Async, commands::read_cover_art_from_path},
    {"local_library_get_artwork_bytes", CommandKind::Async, commands::local_library_get_artwork_bytes},
    {"scan_library", CommandKind::Async, commands::scan_library},
    {"cancel_scan", CommandKind::Async, commands::cancel_scan},
    {"local_library_scan_sources", CommandKind::Async, commands::local_library_scan_sources},
    {"local_library_rescan_source", CommandKind::Async, commands::local_library_rescan_source},
    {"local_library_cancel_scan", CommandKind::Async, commands::local_library_cancel_scan},
    {"local_library_wipe_all", CommandKind::Async, commands::local_library_wipe_all},
    {"local_library_reset_catalog", CommandKind::Async, commands::local_library_reset_catalog},
    {"local_library_remove_all", CommandKind::Async, commands::local_library_remove_all},
    {"local_library_list_scan_skips", CommandKind::Async, commands::local_library_list_scan_skips},
    {"local_library_retry_scan_skip", CommandKind::Async, commands::local_library_retry_scan_skip},
    {"local_library_retry_all_scan_skips", CommandKind::Async, commands::local_library_retry_all_scan_skips},
    {"local_library_get_scan_walk_progress", CommandKind::Sync, commands::local_library_get_scan_walk_progress},
    {"local_library_force_retry_source", CommandKind::Async, commands::local_library_force_retry_source},
    {"local_library_list_sources", CommandKind::Async, commands::local_library_list_sources},
    {"local_library_set_interactive", CommandKind::Sync, commands::local_library_set_interactive},
    {"local_library_update_track", CommandKind::Async, commands::local_library_update_track},
    {"local_library_update_album", CommandKind::Async, commands::local_library_update_album},
    {"local_library_remove_album", CommandKind::Async, commands::local_library_remove_album},
    {"local_library_reread_album", CommandKind::Async, commands::local_library_reread_album},
    {"local_library_clear_source", CommandKind::Async, commands::local_library_clear_source},
    {"set_library_paths", CommandKind::Async, commands::set_library_paths},
    {"local_library_cleanup_missing_files", CommandKind::Async, commands::local_library_cleanup_missing_files},
    {"retry_local_core_init", CommandKind::Async, commands::retry_local_core_init},
    {"reset_local_db", CommandKind::Async, commands::reset_local_db},
    {"check_sources_accessible", CommandKind::Async, commands::check_sources_accessible},
    {"attempt_wake_library_source", CommandKind::Async, commands::attempt_wake_library_source},
    {"check_source_health", CommandKind::Async, commands::check_source_health},
    {"recheck_fda_permission", CommandKind::Async, commands::recheck_fda_permission},
    {"register_file_url", CommandKind::Async, commands::register_file_url},
    {"list_directory", CommandKind::Async, commands::list_directory},
    {"browse_directory", CommandKind::Async, commands::browse_directory},
    {"pick_music_folders", CommandKind::Async, commands::pick_music_folders},
    {"open_fda_settings", CommandKind::Async, commands::open_fda_settings},
    {"reconcile_source_manual", CommandKind::Async, commands::reconcile_source_manual},
    {"exclusive_get_state", CommandKind::Sync, commands::exclusive_get_state},
    {"exclusive_stop", CommandKind::Sync, commands::exclusive_stop},
    {"exclusive_resume", CommandKind::Sync, commands::exclusive_resume},
    {"exclusive_pause", CommandKind::Sync, commands::exclusive_pause},
    {"set_device_sample_rate", CommandKind::Sync, commands::set_device_sample_rate},
    {"set_exclusive_mode", CommandKind::Sync, commands::set_exclusive_mode},
    {"get_device_hardware_formats", CommandKind::Sync, commands::get_device_hardware_formats},
    {"restore_default_audio_output", CommandKind::Sync, commands::restore_default_audio_output},
    {"set_audio_output_device", CommandKind::Sync, commands::set_audio_output_device},
    {"get_audio_output_devices", CommandKind::Sync, commands::get_audio_output_devices},
    {"exclusive_play", CommandKind::Async, commands::exclusive_play},
    {"multizone_play", CommandKind::Async, commands::multizone_play},
    {"probe_device_ip", CommandKind::Async, commands::probe_device_ip},
    {"warm_local_network_access", CommandKind::Async, commands::warm_local_network_access},
    {"local_transport_bridge", CommandKind::Async, commands::local_transport_bridge},
    {"persist_last_playback_session", CommandKind::Sync, commands::persist_last_playback_session},
    {"get_last_playback_session", CommandKind::Sync, commands::get_last_playback_session},
    {"install_daemon", CommandKind::Async, commands::install_daemon},
    {"start_daemon", CommandKind::Async, commands::start_daemon},
    {"stop_daemon", CommandKind::Async, commands::stop_daemon},
    {"uninstall_daemon", CommandKind::Async, commands::uninstall_daemon},
    {"full_uninstall", CommandKind::Async, commands::full_uninstall},
    {"check_headless_service_status", CommandKind::Async, commands::check_headless_service_status},
    {"start_headless_service", CommandKind::Async, commands::start_headless_service},
    {"stop_headless_service", CommandKind::Async, commands::stop_headless_service},
    {"get_daemon_status", CommandKind::Async, commands::get_daemon_status},
    {"query_daemon_tunnel_url", CommandKind::Async, commands::query_daemon_tunnel_url},
    {"verify_daemon_installation", CommandKind::Async, commands::verify_daemon_installation},
    {"get_machine_id", CommandKind::Async, commands::get_machine_id},
    {"auto_enable_remote_access", CommandKind::Async, commands::auto_enable_remote_access},
    {"shutdown_remote_access", CommandKind::Async, commands::shutdown_remote_access},
    {"get_tunnel_url", CommandKind::Async, commands::get_tunnel_url},
    {"repair_background_service", CommandKind::Async, commands::repair_background_service},
    {"get_sign_in_service_state", CommandKind::Sync, commands::get_sign_in_service_state},
    {"get_auth_health", CommandKind::Sync, commands::get_auth_health},
    {"begin_auth_seed_nonce", CommandKind::Sync, commands::begin_auth_seed_nonce},
    {"seed_credentials", CommandKind::Async, commands::seed_credentials},
    {"write_auth_json", CommandKind::Async, commands::write_auth_json},
    {"read_auth_json", CommandKind::Async, commands::read_auth_json},
    {"clear_credentials", CommandKind::Async, commands::clear_credentials},
    {"read_support_log_snippet", CommandKind::Async, commands::read_support_log_snippet},
    {"export_logs_zip", CommandKind::Async, commands::export_logs_zip},
    {"reveal_logs_in_finder", CommandKind::Async, commands::reveal_logs_in_finder},
    {"escape_hatch_reset", CommandKind::Async, commands::escape_hatch_reset},
    {"reattach_playback_session", CommandKind::Sync, commands::reattach_playback_session},
    {"enable_microphone_after_consent", CommandKind::Sync, commands::enable_microphone_after_consent},

    {"set_web_state_entry", CommandKind::Sync, commands::set_web_state_entry},
    {"set_web_state_entries", CommandKind::Sync, commands::set_web_state_entries},
    {"get_web_state_entries", CommandKind::Sync, commands::get_web_state_entries},
    {"report_web_state_seed", CommandKind::Sync, commands::report_web_state_seed},
    {"get_proxy_info", CommandKind::Async, commands::get_proxy_info},
    {"get_connector_info", CommandKind::Async, commands::get_connector_info},
    {"get_network_id", CommandKind::Async, commands::get_network_id},
    {"refresh_windows_network_discovery", CommandKind::Sync, commands::refresh_windows_network_discovery},
    {"repair_windows_firewall_access", CommandKind::Async, commands::repair_windows_firewall_access},
    {"hold_awake", CommandKind::Sync, commands::hold_awake},
    {"release_awake", CommandKind::Sync, commands::release_awake},
    {"set_playback_active", CommandKind::Sync, commands::set_playback_active},
    {"set_radio_session_waiting_cmd", CommandKind::Sync, commands::set_radio_session_waiting_cmd},
    {"ensure_fresh_token", CommandKind::Async, commands::ensure_fresh_token},
    {"set_auth_token", CommandKind::Async, commands::set_auth_token},
    {"webview_report_boot_paint", CommandKind::Sync, commands::webview_report_boot_paint},
    {"webview_report_bundle_sha", CommandKind::Sync, commands::webview_report_bundle_sha},
    {"frontend_freshness_note_auto_reload_flag", CommandKind::Sync, commands::frontend_freshness_note_auto_reload_flag},
});

// The entries grouped by name length: the length is the first sieve, so a lookup compares
// bytes only with the few names of the same length.
using LengthIndex = std::array<std::vector<const CommandEntry*>, kMaxCommandNameLength + 1>;

const LengthIndex& entries_by_length() {
  static const LengthIndex index = [] {
    LengthIndex built;
    for (const CommandEntry& entry : kEntries) built[entry.name.size()].push_back(&entry);
    return built;
  }();
  return index;
}

void run_async(CommandInvocation invocation, CommandBody body) {
  std::shared_ptr<runtime::Runtime> runtime = invocation.context.runtime;
  if (!runtime) {
    invocation.answer.reject("async runtime is not running");
    return;
  }
  auto moved = std::make_shared<CommandInvocation>(std::move(invocation));
  const std::string_view task_name = body == nullptr ? std::string_view("command") : std::string_view(moved->name);
  runtime->post([moved, body] { body(*moved); }, task_name);
}

}  // namespace

std::span<const CommandEntry> command_entries() { return kEntries; }

bool invoke_handler(CommandInvocation invocation) {
  const std::size_t length = invocation.name.size();
  if (length < kMinCommandNameLength || length > kMaxCommandNameLength) return false;
  for (const CommandEntry* entry : entries_by_length()[length]) {
    if (entry->name != invocation.name) continue;
    commands::note_transport_command_for_group(invocation);
    if (entry->kind == CommandKind::Sync) {
      entry->body(invocation);
    } else {
      run_async(std::move(invocation), entry->body);
    }
    return true;
  }
  return false;
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

void route_command(std::string name, std::string_view args_json, AnswerChannel answer,
                   CommandContext context) {
  if (!command_admitted(name)) {
    answer.reject(not_allowed_text(name));
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (!args_json.empty()) {
    args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  }
  if (!args.is_object()) {
    // The bridge sends an object; anything else cannot carry a command's keys.
    answer.reject("invalid args for command `" + name + "`: arguments are not a JSON object");
    return;
  }
  auto* const pipe =
      context.state ? &context.state->part<diagnostic_log::event_pipe::EventPipeLiveness>() : nullptr;
  auto dispatch = diagnostic_log::event_pipe::with_pipe_liveness(
      pipe, [](CommandInvocation invocation) { return invoke_handler(std::move(invocation)); });
  const std::string kept_name = name;
  const AnswerChannel kept_answer = answer;
  const bool handled = dispatch(CommandInvocation{std::move(name), std::move(args),
                                                  std::move(answer), std::move(context)});
  if (!handled) kept_answer.reject(not_found_text(kept_name));
}

}  // namespace corvane::app
