#include "neighbour_hooks.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "advance/last_playback_session.hpp"
#include "app_tunnel.hpp"
#include "audio_output_hooks.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_seed_complete.hpp"
#include "boot/boot_status.hpp"
#include "boot/boot_supervision.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "boot/bundle_identity.hpp"
#include "boot/verify_harness.hpp"
#include "boot/webview_reload.hpp"
#include "auth/api_hostname_webview.hpp"
#include "auth/auth_webview.hpp"
#include "calibration_track.hpp"
#include "common/background_tasks.hpp"
#include "common/http_client.hpp"
#include "common/runtime.hpp"
#include "common/thread_name.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "fleet/field_report.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "fleet/fleet_incident.hpp"
#include "fleet/fleet_upload_loop.hpp"
#include "local_library/cover_passes/scan_art_follow_ups.hpp"
#include "local_transport_bridge.hpp"
#include "local_transport_setup.hpp"
#include "transport_scheme.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/source_canonicalize.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/source_health_startup.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "local_library/sources/source_wake.hpp"
#include "shell_event_emitter.hpp"
#include "startup_checks.hpp"
#include "registry/dual_stack_orphan_recovery.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/unicast_rescue.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/mdns_browser_task.hpp"
#include "renderers/raat/sood_announce_listener.hpp"
#include "remote/relay_bridge.hpp"
#include "remote/relay_token.hpp"
#include "renderers/program_probes.hpp"
#include "renderers/raat/raat_volume.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"
#include "renderers/bluos/bluos_blocking.hpp"
#include "renderers/bluos/bluos_discovery.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "renderers/guided_probes.hpp"
#include "renderers/intelligence.hpp"
#include "renderers/kef/kef_w2_native.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "discovery/control_url_refresh.hpp"
#include "renderers/upnp/sood_upnp_probe.hpp"
#include "renderers/upnp/upnp_sood_upgrade.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/listener.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "shell_config.hpp"
#include "state/listening_evidence.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_shared.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_session.hpp"
#include "transport/volume_monitors.hpp"
#include "transport_event_bridge.hpp"
#include "ui_bundle/launch_resolution.hpp"
#include "ui_bundle/pin_check.hpp"
#include "ui_bundle/ipc_transport.hpp"
#include "ui_bundle/release_manifest.hpp"
#include "ipc/ipc_client.hpp"
#include "service_control/daemon.hpp"
#include "service_control/daemon_manager.hpp"
#include "service_control/instance_guard.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_agent.hpp"
#include "service_control/update_integrity.hpp"
#include "service_subscription.hpp"
#include "state/app_state.hpp"
#include "state/app_support_dir.hpp"
#include "state/app_state_lock.hpp"
#include "transport/transport_areas.hpp"
#include "state/auth_token.hpp"
#include "supervision/app_menu.hpp"
#include "supervision/disposable_remote.hpp"
#include "supervision/escape_hatches.hpp"
#include "supervision/microphone_permission.hpp"
#include "supervision/app_power.hpp"
#include "supervision/second_launch.hpp"
#include "supervision/webview_process_recovery.hpp"
#include "supervision/main_window_geometry.hpp"
#include "supervision/window_close_diag.hpp"
#include "supervision/window_reuse.hpp"
#include "supervision/webview_env_telemetry.hpp"
#include "local_library/upkeep/background_freshness.hpp"
#include "local_library/upkeep/boot_catalog_scan.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/upkeep/library_health.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/cover_passes/sidecar_upgrade_sweep.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::app::hooks {
namespace {

// The threads the start-up leaves running: the app owns them and joins them when it goes.
runtime::BackgroundTasks& app_background_tasks(const AppHandle& app) {
  app.manage(std::make_shared<runtime::BackgroundTasks>());
  return *app.state<runtime::BackgroundTasks>();
}

}  // namespace

void handle_second_instance_launch(const AppHandle& app) { second_launch::handle_second_instance_launch(app); }
void on_page_load(const Window& window, const platform::shell::PageLoadEvent& event) {
  if (window.label() != kMainWindowLabel) return;
  if (const auto app = window.app()) {
    if (const auto bridge = transport_event_bridge::bridge_of(*app)) bridge->on_main_page_load(event);
    boot_supervision::note_main_page_load(*app, event);
  }
  webview_env_telemetry::note_page_load(window, event);
  const bool shell_page = boot_supervision::is_shell_page_load(event);
  if (event.phase == platform::shell::PageLoadPhase::Finished && !event.failed &&
      (event.url.find("index.html") != std::string::npos || shell_page)) {
    boot_status::note_boot_shell_ready(window);
  }
  // A page outside the product's shell gets nothing of ours: no hooks, no seed, no harness. The
  // web view's error page for a shell URL is no shell page either.
  if (!shell_page) return;
  const auto evaluate = [window](std::string_view script) { return window.eval(script); };
  local_transport::inject_spine_on_page_load(window, event);
  // The page restores its zone from localStorage as it loads: seeded at the start and the end.
  const auto state = window.app() ? window.app()->state<app_state_lock::AppStateLock>() : nullptr;
  last_playback_session::inject_into_webview(state ? state->device_dir() : state::data_directory(), evaluate);
  if (event.phase == platform::shell::PageLoadPhase::Started) return;
  window_reuse::inject_window_open_guard(window);
  api_hostname::webview::inject_api_hostname_fallback_script(evaluate);
  auth_webview::inject_auth_rotation_script(evaluate);
  boot_supervision::inject_boot_paint_probe(window);
  if (const Status reported = window.eval(bundle_identity::bundle_identity_report_script()); !reported) {
    CORVANE_LOG_WARN("corvane_connector::webview_cache", "[WebView] bundle SHA report eval failed: {}",
                     reported.error().message);
  }
  verify_harness::inject_if_verifying(window);
  const auto app = window.app();
  const auto sign_in = app ? app->state<auth::AuthProcessState>() : nullptr;
  if (!sign_in) return;
  if (const auto sink = auth::registered_auth_health_gui_handle(sign_in->health)) {
    auth::reemit_auth_health_on_page_load(sign_in->health, *sink);
    auth::reemit_auth_seed_complete_on_page_load(sign_in->seed_complete, *sink);
  }
}
platform::shell::Menu build_app_menu(const AppHandle&) {
  return app_menu::build_app_menu(platform::shell::default_app_menu());
}
bool dispatch_escape_hatch_menu_id(const AppHandle& app, std::string_view id) {
  return escape_hatches::dispatch_menu_id(app, id);
}
void handle_app_menu_event(const AppHandle& app, const platform::shell::MenuEvent& event) {
  app_menu::handle_menu_event(app, event);
}
void set_boot_phase(const AppHandle& app, std::string_view phase) {
  if (const auto known = boot_status::phase_named(phase)) boot_status::set_phase(app, *known);
}
void start_power_evaluator(const AppHandle& app) { power::app_power(app)->start(app); }
void install_native_escape_hatches(const AppHandle& app) { escape_hatches::install_native_escape_hatches(app); }
void note_main_window_seen(const AppHandle& app) { window_close_diag::main_window_facts(app).ever_seen.store(true); }
void sanitize_main_window_geometry(const AppHandle& app, const Window& window) {
  window_geometry::sanitize_main_window_on_boot(app, window);
}
void install_reusable_main_window(const Window& window) { window_reuse::install_main_window(window); }
void note_deferred_cloud_shell_boot_context(const AppHandle& app) {
  boot_supervision::note_deferred_cloud_shell_boot_context(app);
}
void start_web_view_supervision(const AppHandle& app) { boot_supervision::start_web_view_supervision(app); }
void spawn_webview_env_telemetry(const AppHandle& app) { webview_env_telemetry::spawn_startup_collectors(app); }
void install_microphone_permission_and_crash_recovery(const AppHandle& app) {
  const platform::shell::WeakAppHandle weak_app(app);
  webview_process_recovery::install(
      app,
      [weak_app] {
        const auto app = weak_app.lock();
        const auto supervisor = app ? boot_supervision::running_supervisor(*app) : nullptr;
        return supervisor && supervisor->boot_paint_ok();
      },
      [weak_app](const boot_state_machine::BootFailReason& reason) {
        if (const auto app = weak_app.lock()) boot_supervision::dispatch_boot_failure(*app, reason);
      });
  microphone_permission::install(app);
}
void start_frontend_freshness_loops(const AppHandle& app) { frontend_freshness::spawn_freshness_loops(app); }
void record_main_window_event(const Window& window, const platform::shell::WindowEvent& event) {
  const auto app = window.app();
  if (!app) return;
  window_close_diag::record_main_window_event(window_close_diag::recent_main_window_events(*app),
                                              window_close_diag::main_window_facts(*app), event);
  if (const auto bridge = transport_event_bridge::bridge_of(*app)) bridge->on_main_window_event(event);
}
void note_window_focus_changed(const Window& window, bool focused) {
  if (const auto app = window.app()) frontend_freshness::app_freshness(*app).note_window_focus_changed(focused);
}
void log_close_requested_context(const Window& window) { window_close_diag::log_close_requested_context(window); }
void note_webview_detached(const Window& window, std::string_view reason) {
  if (const auto app = window.app()) disposable_remote::app_engine_sessions(*app).note_webview_detached(reason);
}
void release_power_assertions_on_exit(const AppHandle& app) { power::app_power(app)->release_on_app_exit(); }
void launch_cloud_shell_when_ready(const AppHandle& app, std::string_view reason) {
  boot_supervision::ui_shell_launcher(app)->launch_cloud_shell_when_ready(app, reason);
}
void note_app_boot_time(const AppHandle& app) {
  app.manage(std::make_shared<ipc_transport::AppBootTime>(ipc_transport::app_boot_time_now()));
}
void append_force_postmessage_to_builder(Builder& builder) {
  ipc_transport::append_force_postmessage_to_builder(builder, ipc_transport::macos_product_version());
}
void register_document_start_command_shim(const Window& window) {
  ipc_transport::register_document_start_shim(window, ipc_transport::macos_product_version());
}
void remember_bundle_dir_and_start_pin_check(const AppHandle& app) {
  const std::filesystem::path data_dir = auth::app_support_dir();
  const auto resolution = boot_supervision::launch_resolution(app);
  resolution->remember_bundle_dir(ui_bundle::BundleSearchRoots{std::nullopt, ui_bundle::executable_dir()}, data_dir);
  // The check waits for the page to paint and go quiet, or for that wait's time limits: a page
  // that never paints must not keep the bundle from the published build.
  const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>();
  if (!boot_timings) return;
  auto started = app_background_tasks(app).spawn("ui-bundle-pin-check", [data_dir, resolution, boot_timings] {
    ui_bundle_update::run_background_pin_check([boot_timings] { return boot_timings->wait_until_idle_after_first_paint(); },
                                               data_dir, [resolution] { return resolution->bundle_dir_in_force(); },
                                               ui_bundle_update::UiPin::shipped());
  });
  if (!started) {
    CORVANE_LOG_WARN("corvane_connector::ui_bundle_update", "[UiBundle] pin check not started: {}", started.error().message);
  }
}
namespace {

// Cancelled as the app ends, so that its start-up fetch does not hold the exit.
struct StartupManifestCheck {
  const std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
};

}  // namespace

void raise_release_manifest_startup_order(const AppHandle& app) {
  auto runtime = app.state<runtime::Runtime>();
  const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>();
  if (!runtime || !boot_timings) return;
  app.manage(std::make_shared<StartupManifestCheck>());
  runtime->post_blocking(
      [boot_timings, cancellation = app.state<StartupManifestCheck>()->cancellation] {
        release_manifest::run_startup_manifest_check(
            [boot_timings](std::uint64_t ms) { boot_timings->record_manifest_ms(ms); }, cancellation);
      },
      "manifest-startup");
}
void end_start_up_waits_on_exit(const AppHandle& app) {
  if (const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>()) boot_timings->end_waits();
  if (const auto manifest = app.state<StartupManifestCheck>()) manifest->cancellation->cancel();
  if (const auto tasks = app.state<runtime::BackgroundTasks>()) tasks->request_stop();
}
void start_release_manifest_checks(const AppHandle& app) {
  release_manifest::start_periodic_manifest_check(app_background_tasks(app));
}
void init_relay_token_at_process_start() { zelto_bridge::init_relay_token_at_process_start(); }
void register_transport_uri_scheme(Builder& builder) { transport_scheme::register_transport_uri_scheme(builder); }
void append_local_transport_to_builder(Builder& builder) { local_transport::append_spine_to_builder(builder); }
void add_local_transport_document_script(const Window& window) { local_transport::add_spine_document_script(window); }
void store_local_transport_app_handle(const AppHandle& app) { local_transport::store_app_handle(app); }
void start_relay_bridge(const AppHandle& app) {
  // The app owns the bridge: its thread stops and joins when the app goes.
  app.manage(std::make_shared<zelto_bridge::RelayBridge>(
      app.state<auth::AuthProcessState>(), app.state<local_library::LibraryRuntime>()->core,
      [bridge = app.state<local_transport::TransportBridge>()](std::string_view command, const nlohmann::json& args) {
        return local_transport::dispatch_on_bridge(bridge, command, args);
      }));
}
void break_stale_auth_refresh_lock() { auth::break_stale_auth_refresh_lock_if_needed(); }
void register_auth_health_handle(const AppHandle& app) {
  auto sink = std::make_shared<ShellEventSink>(app);
  if (const auto sign_in = app.state<auth::AuthProcessState>()) auth::register_auth_health_gui_handle(sign_in->health, std::move(sink));
}
void hand_event_handle_to_library(const AppHandle& app) {
  // Before the engine's warm-up, so that its "catalog-ready" reaches the page.
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    local_core_adapter::set_event_handle(*library->core, std::make_shared<ShellEventSink>(app));
  }
}
std::vector<std::filesystem::path> read_library_source_paths() { return startup_checks::read_library_source_paths(); }
void start_boot_library_machinery(const AppHandle& app, const State& state) {
  namespace machinery = local_library::boot_library_machinery;
  machinery::BootTaskSteps steps;
  steps.set_phase = [app](std::string_view phase, std::string_view) { set_boot_phase(app, phase); };
  steps.warm_engine = [library = app.state<local_library::LibraryRuntime>()] {
    if (library) local_core_adapter::warm_local_core_init(*library->core);
  };
  runtime::BackgroundTasks& tasks = app_background_tasks(app);
  steps.start_source_canonicalisation = [&tasks, state, library = app.state<local_library::LibraryRuntime>()] {
    if (state && library) {
      local_library::source_canonicalize::register_and_spawn_canonicalize_background(library, tasks, state);
    }
  };
  steps.start_quiet_open = [&tasks, library = app.state<local_library::LibraryRuntime>()] {
    if (library) local_library::quiet_open::spawn_quiet_open_pass(*library, tasks);
  };
  steps.start_background_freshness = [&tasks, library = app.state<local_library::LibraryRuntime>()] {
    if (library) local_library::background_freshness::spawn_background_freshness_pass(*library, tasks);
  };
  steps.start_sidecar_sweep = [&tasks, library = app.state<local_library::LibraryRuntime>()] {
    if (library) local_library::commands::spawn_deferred_sidecar_upgrade_sweep(library->core, tasks);
  };
  steps.apply_calibration_path = [state] {
    if (state) calibration_track::apply_calibration_path(*state);
  };
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    machinery::spawn_boot_library_machinery(tasks, library->core->boot_snapshot, std::move(steps));
  }
}
std::shared_ptr<source_health::HealthMap> library_source_health_map() {
  static const std::shared_ptr<source_health::HealthMap> map = source_health::new_health_map();
  return map;
}
source_health::SourceHealthHooks library_source_health_hooks(std::shared_ptr<events::EventSink> sink,
                                                              const std::shared_ptr<local_library::LibraryRuntime>& library) {
  source_health::SourceHealthHooks health_hooks;
  health_hooks.sink = std::move(sink);
  if (library) {
    health_hooks.access_checks = library->access_checks;
    health_hooks.core = library->core;
  }
  health_hooks.library_scan_active = [core = library ? library->core : nullptr] {
    return core && (local_library::commands::scan_slot_held(*core) ||
                    local_library::scan_session::library_scan_session_active(*core));
  };
  // A source that comes back online is walked again, on its own.
  health_hooks.rescan_source = [core = library ? library->core : nullptr](
                                   const std::string& source_id) -> Result<std::string> {
    if (!core) return Error("library unavailable");
    auto reply = local_library::commands::local_library_rescan_source(core, source_id, std::nullopt);
    if (!reply) return std::move(reply).error();
    return reply->dump();
  };
  return health_hooks;
}

namespace {

// The source-health monitor and watcher, running for the app's life in its managed state (so
// their events go to the app through a weak sink).
struct RunningSourceHealth {
  std::mutex mutex;  // guards service
  std::unique_ptr<source_health::SourceHealthService> service;
};

}  // namespace

void start_source_health(const AppHandle& app) {
  const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>();
  if (!source_health::is_enabled()) {
    CORVANE_LOG_INFO("corvane_connector::source_health", "[SourceHealth] monitor disabled (CORVANE_SOURCE_HEALTH=0)");
    if (boot_timings) boot_timings->record_health_ms(0);
    return;
  }
  app.manage(std::make_shared<RunningSourceHealth>());
  // The backfill reads the mount table and the sources file: off the setup thread, once the
  // window is idle after its first paint.
  auto started = app_background_tasks(app).spawn("source-health-start", [library = app.state<local_library::LibraryRuntime>(),
                                                                          running = app.state<RunningSourceHealth>(),
                                                                          weak_sink = std::make_shared<WeakShellEventSink>(app),
                                                                          boot_timings] {
    if (boot_timings && !boot_timings->wait_until_idle_after_first_paint()) return;
    auto service = source_health::start_source_health(
        library_source_health_map(), library_source_health_hooks(weak_sink, library),
        [core = library ? library->core : nullptr] {
          if (core) local_library::boot_catalog_scan::spawn_boot_catalog_scan_if_needed(core);
        },
        [boot_timings](std::uint64_t ms) {
          if (boot_timings) boot_timings->record_health_ms(ms);
        });
    std::lock_guard lock(running->mutex);
    running->service = std::move(service);
  });
  if (!started) {
    CORVANE_LOG_WARN("corvane_connector::source_health", "[SourceHealth] start-up task not started: {}",
                     started.error().message);
  }
}
void start_library_health_check(const AppHandle& app) {
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    local_library::health::enable_health_check_after_scans(*library->core);
    local_library::health::run_health_check_async(library->core);
  }
}
void write_boot_snapshot(const AppHandle& app, std::string_view reason) {
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    local_library::boot_catalog_snapshot::try_write_snapshot_best_effort(*library->core, reason);
  }
}
void remove_catalog_lock_files() { local_core_adapter::remove_own_catalog_lock_files(); }
void stop_library_workers_on_exit(const AppHandle& app) {
  const auto library = app.state<local_library::LibraryRuntime>();
  if (!library) return;
  if (!local_library::enrichment::stop_enrichment_worker(*library->core, std::chrono::seconds(2))) {
    CORVANE_LOG_WARN("corvane_connector::enrichment", "[enrichment] worker still mid-round at exit");
  }
  // A scan still running is cancelled, and the post-scan and start-up passes end between their
  // steps: none is left running on the engine as the process goes.
  library->core->tasks.stop();
}
void mint_transport_session_token(std::span<const std::uint8_t> secret) {
  transport_session::init_transport_session_token(secret);
}
void start_service_event_subscription(const AppHandle& app) {
  // The app owns the subscriber: its thread stops and joins when the app goes. The events go
  // to the delivery of the transport side the app built.
  const auto transport_side = app.state<transport::TransportAreas>();
  if (transport_side && !app.state<service_subscription::ServiceSubscription>()) {
    app.manage(std::make_shared<service_subscription::ServiceSubscription>(transport_side));
  }
}
namespace {

void emit_service_staging_outcome(std::string_view disk_version, bool running, std::string_view outcome) {
  CORVANE_LOG_INFO("corvane_connector::service_staging",
                   "[ServiceStaging] service_staging_outcome disk_version={} running={} outcome={}", disk_version, running,
                   outcome);
  diagnostic_log::log("info", "system", "service_staging_outcome",
                      {{"event", "service_staging_outcome"},
                       {"disk_version", std::string(disk_version)},
                       {"running", running},
                       {"outcome", std::string(outcome)}});
}

}  // namespace

void run_service_staging(const AppHandle& app, daemon_manager::ServiceLayoutLock& layout) {
  constexpr std::string_view kNeighbourHooksTarget = "corvane_connector::daemon_manager";
  const auto services = app.state<platform::service_manager::ServiceManager>();
  const auto sign_in = app.state<auth::AuthProcessState>();
  if (!services || !sign_in) return;
  // A user who never installed the background service gets none installed at start.
  if (!daemon_manager::service_installed_by_user(*services)) {
    CORVANE_LOG_INFO(kNeighbourHooksTarget, "[daemon_manager] background service not installed \u2014 staging skipped");
    return;
  }
  const Status current =
      daemon_manager::ensure_daemon_current(layout, *services, sign_in->service_handoff, *sign_in->instance_handoff,
                                            *sign_in->service_client);
  const std::string version = daemon_manager::read_installed_service_version();
  const bool disk_zero = version == daemon_manager::kNoVersion;
  bool running = instance_liveness::probe_daemon_liveness_with_retry().running;
  if (current && !disk_zero && !running) {
    CORVANE_LOG_INFO(kNeighbourHooksTarget, "[daemon_manager] daemon not running despite current install \u2014 starting service");
    if (Status started = service_agent::start_daemon(*services); !started) {
      CORVANE_LOG_WARN(kNeighbourHooksTarget, "[daemon_manager] start after staging failed: {}", started.error().message);
    }
    running = instance_liveness::probe_daemon_liveness_with_retry().running;
  }
  if (!current) CORVANE_LOG_ERROR(kNeighbourHooksTarget, "[daemon_manager] stage_service: {}", current.error().message);
  const std::string_view outcome = current ? (disk_zero ? "disk_zero" : running ? "ok" : "installed_not_running")
                                           : (disk_zero ? "failed_disk_zero" : "failed");
  emit_service_staging_outcome(version, running, outcome);
  if (disk_zero) {
    (void)app.emit("boot-status", nlohmann::json{{"phase", "service_repair"},
                                                 {"message", "Service install incomplete \u2014 Repair required"},
                                                 {"service_repair_required", true}}
                                      .dump());
  }
}
void start_bluos_probe_loop(const Emitter& emitter, const State& state,
                            const std::shared_ptr<upnp::DiscoveryListener>& listener) {
  // A sweep holds up to 64 requests open on one I/O thread; the pool only finds the route.
  static const auto bluos_runtime = std::make_shared<runtime::Runtime>(
      runtime::Options{.worker_threads = 1, .blocking_threads = 1, .name = "corvane-bluos"});
  bluesound::start_discovery_loop(bluos_runtime, state, emitter, listener);
}
void start_mdns_browser(const State& state) {
  // A runtime of its own: one I/O thread waits for answers, the blocking pool lists interfaces.
  static const auto mdns_runtime = std::make_shared<runtime::Runtime>(
      runtime::Options{.worker_threads = 1, .blocking_threads = 1, .name = "corvane-mdns"});
  mdns_browser::start_browser(mdns_runtime, state);
}
void start_keepalive_supervision(const AppHandle& app, const Emitter& emitter, const State& state,
                                 transport::TransportAreas& transport) {
  keepalive::ActivePlayback playback;
  playback.is_watched = [state](std::string_view id) { return corvane::commands::transport_monitor_registered(state, id); };
  // The state it holds keeps `transport` alive.
  playback.end_unanswered = [state, &transport](std::string_view id) {
    corvane::commands::abort_transport_monitor(state, id);
    corvane::commands::end_unanswered_playback(transport, state, id, true);
  };
  keepalive::start(app_background_tasks(app), emitter, state, upnp::program_renderer_probes_of(*state), std::move(playback));
}
void start_fleet_diagnostics_loop(const AppHandle& app) {
  // The desktop application keeps no live token: the loop polls with the stored one. The app
  // owns the loop's thread, which stops and joins when the app goes.
  struct FleetUploadLoop {
    std::jthread thread;
  };
  // The update monitor is stored later in the setup: it is looked up at every upload.
  const auto program_facts = [app] {
    fleet_diagnostics::ProgramFacts facts;
    if (const auto monitor = app.state<update_integrity::UpdateIntegrityMonitor>()) facts.heal = monitor->heal_report();
    const webview_reload::ReloadRecord& reloads = webview_reload::app_reload_record(app);
    facts.webview_reload_cause_counts = reloads.fleet_reload_counts();
    facts.webview_reload_session_total = reloads.session_total();
    return facts;
  };
  const auto sign_in = app.state<auth::AuthProcessState>();
  const auto lan_address = proxy::runtime_of(*app.state<app_state_lock::AppStateLock>()).lan_address;
  const std::shared_ptr<const proxy::BoundPort> bound_port =
      proxy::runtime_of(*app.state<app_state_lock::AppStateLock>()).bound_port;
  const auto library = app.state<local_library::LibraryRuntime>()->core;
  app.manage(std::make_shared<fleet_diagnostics::IncidentUploads>(
      app.state<incident_reports::IncidentOutbox>(), sign_in, lan_address, bound_port, library,
      fleet_diagnostics::ReportingProgram::desktop_app, program_facts));
  app.manage(std::make_shared<FleetUploadLoop>(
      FleetUploadLoop{fleet_diagnostics::start_upload_loop(sign_in, lan_address, bound_port, library,
                                                           {fleet_diagnostics::ReportingProgram::desktop_app,
                                                            {},
                                                            fleet_diagnostics::upload_loop_timings_from_env(),
                                                            program_facts})}));
}
const std::shared_ptr<runtime::Runtime>& discovery_runtime() {
  // Discovery's own runtime until the shell's is handed to this hook; it lives for the process.
  // Its network waits sit on the two I/O threads; the blocking pool only parses and probes the
  // devices that answered, so four threads serve a whole network.
  static const auto runtime = std::make_shared<runtime::Runtime>(
      runtime::Options{.worker_threads = 2, .blocking_threads = 4, .name = "corvane-discovery"});
  return runtime;
}
void start_discovery(const AppHandle& app, const Emitter& emitter, const State& state,
                     const std::shared_ptr<upnp::DiscoveryListener>& listener) {
  const auto& discovery_runtime = hooks::discovery_runtime();
  const upnp::DiscoveryContext context{discovery_runtime, emitter, state, listener,
                                       upnp::program_renderer_probes_of(*state),
                                       upnp::discovery_timing_with_overrides()};
  // Adding a renderer by address and the network warm-up run with the running discovery's.
  app.manage(std::make_shared<upnp::DiscoveryContext>(context));
  upnp::discovery_loop(context);
}
void start_transport_events_to_window(const AppHandle& app) {
  if (const auto bridge = transport_event_bridge::bridge_of(app)) bridge->start();
  report_exclusive_session_ends(app);
}
void start_startup_checks(const AppHandle& app, const std::vector<std::filesystem::path>& sources) {
  auto runtime = app.state<runtime::Runtime>();
  const auto library = app.state<local_library::LibraryRuntime>();
  if (!runtime || !library) return;
  startup_checks::start_startup_checks(*runtime, library->core->warned_folders, std::make_shared<ShellEventSink>(app),
                                       sources);
}
void store_update_integrity_handle(const AppHandle& app) {
  const auto sign_in = app.state<auth::AuthProcessState>();
  if (!sign_in) return;
  auto monitor = std::make_shared<update_integrity::UpdateIntegrityMonitor>(
      [app](std::string_view message, std::string_view detail) {
        (void)app.emit("corvane://update-incomplete",
                       nlohmann::json{{"message", std::string(message)}, {"detail", std::string(detail)}}.dump());
        (void)app.notify("Corvane", message);
      },
      app.state<platform::service_manager::ServiceManager>(), sign_in->service_client, sign_in->instance_handoff);
  app.manage(monitor);
  update_integrity::observe_service_replies(*sign_in->service_client, monitor);
}
void start_legacy_service_migration(const AppHandle& app, std::shared_ptr<daemon_manager::ServiceLayoutLock> layout) {
  if (const auto monitor = app.state<update_integrity::UpdateIntegrityMonitor>()) {
    monitor->start_startup_check(std::move(layout));
  }
}
bool consume_instance_guard_kill_marker() { return instance_guard::consume_instance_guard_kill_marker(); }
void push_transport_config_to_webview(const AppHandle& app, std::uint16_t port) {
  local_transport::push_transport_config(app, port);
}
void start_tunnel_for_port(const AppHandle& app, std::uint16_t port, TunnelChildSlot& slot,
                           std::shared_ptr<proxy::TunnelUrlHolder> url_cell) {
  (void)start_app_tunnel(slot, port, std::move(url_cell), [app](const std::string& url) {
    (void)app.emit("tunnel-url-changed", nlohmann::json(url).dump());
  });
}
void emit_split_brain_refusal(const AppHandle& app, instance_guard::SplitBrainRefusal& refusal) {
  const auto message = instance_guard::take_split_brain_refusal_message(refusal);
  if (!message) return;
  (void)app.emit("corvane://split-brain-refused", nlohmann::json{{"message", *message}}.dump());
}
DaemonLiveness probe_daemon_liveness() {
  const auto outcome = instance_liveness::probe_daemon_liveness_with_retry();
  if (!outcome.running) return {};
  return {true, instance_liveness::source_name(outcome.source)};
}
}  // namespace corvane::app::hooks
