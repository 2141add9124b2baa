#pragma once
// The start-up's, the window handlers' and the exit path's calls into the application's areas
// (web view supervision, discovery, the library, sign-in, the service, the tunnel), each named
// after the step it takes and called exactly where that step happens; grouped by area.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipc/events.hpp"
#include "platform/shell.hpp"
#include "proxy/port_state.hpp"
#include "service_control/daemon_manager.hpp"
#include "tunnel_child_slot.hpp"

namespace corvane::source_health {
struct HealthMap;
struct SourceHealthHooks;
}
namespace corvane::local_library {
struct LibraryRuntime;
}
namespace corvane::instance_guard {
struct SplitBrainRefusal;
}
namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {
class DiscoveryListener;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::runtime {
class Runtime;
}

namespace corvane::app::hooks {

using platform::shell::AppHandle;
using platform::shell::Builder;
using platform::shell::Window;
using Emitter = std::shared_ptr<events::CorvaneEventEmitter>;
using State = std::shared_ptr<app_state_lock::AppStateLock>;

// ---- web view supervision and OS integration --------------------------------------------
void handle_second_instance_launch(const AppHandle& app);
void on_page_load(const Window& window, const platform::shell::PageLoadEvent& event);
platform::shell::Menu build_app_menu(const AppHandle& app);
bool dispatch_escape_hatch_menu_id(const AppHandle& app, std::string_view id);
void handle_app_menu_event(const AppHandle& app, const platform::shell::MenuEvent& event);
void set_boot_phase(const AppHandle& app, std::string_view phase);
void start_power_evaluator(const AppHandle& app);
void install_native_escape_hatches(const AppHandle& app);
void note_main_window_seen(const AppHandle& app);
void sanitize_main_window_geometry(const AppHandle& app, const Window& window);
void install_reusable_main_window(const Window& window);
void note_deferred_cloud_shell_boot_context(const AppHandle& app);
void start_web_view_supervision(const AppHandle& app);
// Host and web view facts for the diagnostic log, ~3 s after start.
void spawn_webview_env_telemetry(const AppHandle& app);
void install_microphone_permission_and_crash_recovery(const AppHandle& app);
void start_frontend_freshness_loops(const AppHandle& app);
void record_main_window_event(const Window& window, const platform::shell::WindowEvent& event);
void note_window_focus_changed(const Window& window, bool focused);
void log_close_requested_context(const Window& window);
void note_webview_detached(const Window& window, std::string_view reason);
void release_power_assertions_on_exit(const AppHandle& app);
// The app is ending: the waits for the first paint end, the start-up manifest fetch is
// cancelled and the app's own tasks are asked to stop, so none of them holds the exit.
void end_start_up_waits_on_exit(const AppHandle& app);
void launch_cloud_shell_when_ready(const AppHandle& app, std::string_view reason);

// ---- UI bundle, IPC transport and release manifest --------------------------------------
void note_app_boot_time(const AppHandle& app);
void append_force_postmessage_to_builder(Builder& builder);
void register_document_start_command_shim(const Window& window);
void remember_bundle_dir_and_start_pin_check(const AppHandle& app);
void raise_release_manifest_startup_order(const AppHandle& app);
void start_release_manifest_checks(const AppHandle& app);

// ---- remote access ------------------------------------------------------------------------
void init_relay_token_at_process_start();
void register_transport_uri_scheme(Builder& builder);
void append_local_transport_to_builder(Builder& builder);
void add_local_transport_document_script(const Window& window);
void store_local_transport_app_handle(const AppHandle& app);
void start_relay_bridge(const AppHandle& app);

// ---- sign-in ------------------------------------------------------------------------------
void break_stale_auth_refresh_lock();
void register_auth_health_handle(const AppHandle& app);

// ---- audio outputs --------------------------------------------------------------------------
void clear_hog_unsupported_cache(const State& state);
void sync_local_audio_renderers(const AppHandle& app, const State& state);
void start_audio_device_watcher(const AppHandle& app);
// Ends the watch's thread; called once the shell has stopped running.
void stop_audio_device_watcher(const AppHandle& app);

// ---- library, sources and source health ---------------------------------------------------
void hand_event_handle_to_library(const AppHandle& app);
std::vector<std::filesystem::path> read_library_source_paths();
void start_boot_library_machinery(const AppHandle& app, const State& state);
void start_source_health(const AppHandle& app);
// The source-health records the monitor keeps, shared with the health command.
std::shared_ptr<source_health::HealthMap> library_source_health_map();
// The library's source-health hooks, telling health changes to `sink`.
// `library` is the application's library owner (null: the checks share the process's record).
source_health::SourceHealthHooks library_source_health_hooks(std::shared_ptr<events::EventSink> sink,
                                                              const std::shared_ptr<local_library::LibraryRuntime>& library);
void start_library_health_check(const AppHandle& app);
void write_boot_snapshot(const AppHandle& app, std::string_view reason);
// Removes the catalogue lock files this process holds (a clean exit).
void remove_catalog_lock_files();
// Ends the library's background workers and joins its tasks before the process tears down what
// they use.
void stop_library_workers_on_exit(const AppHandle& app);

// ---- transport, discovery and background service -----------------------------------------
// The per-boot transport session token from the process's random secret.
void mint_transport_session_token(std::span<const std::uint8_t> secret);
void start_service_event_subscription(const AppHandle& app);
void run_service_staging(const AppHandle& app, daemon_manager::ServiceLayoutLock& layout);
void start_bluos_probe_loop(const Emitter& emitter, const State& state,
                            const std::shared_ptr<upnp::DiscoveryListener>& listener);
void start_mdns_browser(const State& state);
// `transport` is the transport side of the program that owns `state`.
void start_keepalive_supervision(const AppHandle& app, const Emitter& emitter, const State& state,
                                 transport::TransportAreas& transport);
void start_fleet_diagnostics_loop(const AppHandle& app);
// The runtime of discovery and its follow-up probes, for the life of the process.
const std::shared_ptr<runtime::Runtime>& discovery_runtime();
void start_discovery(const AppHandle& app, const Emitter& emitter, const State& state,
                     const std::shared_ptr<upnp::DiscoveryListener>& listener);
// Once the main window exists: the transport events start reaching the web view, and the end of
// an exclusive local session is reported to it.
void start_transport_events_to_window(const AppHandle& app);
void start_startup_checks(const AppHandle& app, const std::vector<std::filesystem::path>& sources);
void store_update_integrity_handle(const AppHandle& app);
void start_legacy_service_migration(const AppHandle& app, std::shared_ptr<daemon_manager::ServiceLayoutLock> layout);
bool consume_instance_guard_kill_marker();
void push_transport_config_to_webview(const AppHandle& app, std::uint16_t port);
// The in-app tunnel on the proxy's port, its loop kept in `slot`; each URL it reports is emitted
// as "tunnel-url-changed".
void start_tunnel_for_port(const AppHandle& app, std::uint16_t port, TunnelChildSlot& slot,
                           std::shared_ptr<proxy::TunnelUrlHolder> url_cell);
void emit_split_brain_refusal(const AppHandle& app, instance_guard::SplitBrainRefusal& refusal);

// Whether the background service is alive, and the evidence that said so.
struct DaemonLiveness {
  bool running = false;
  // "lockfile", "port_holder", "ipc", "http_instance"; "none" when not running.
  std::string_view source = "none";
};
// No service of ours leaves evidence to find yet (no lock file, socket or instance route),
// so nothing is found alive.
DaemonLiveness probe_daemon_liveness();

}  // namespace corvane::app::hooks
