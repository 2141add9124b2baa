#include "setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "advance/last_playback_session.hpp"
#include "advance/track_advance_listener.hpp"
#include "fleet/field_report.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "renderers/kef/kef_volume_client.hpp"
#include "renderers/raat/raat_control.hpp"
#include "transport/transport_areas.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "diagnostics/boot_phase_timing.hpp"
#include "diagnostics/host_platform.hpp"
#include "common/runtime.hpp"
#include "logging/diagnostic_log.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "logging/logging.hpp"
#include "logging/tracing_bridge.hpp"
#include "app_discovery_listener.hpp"
#include "app_play_listener.hpp"
#include "app_library_listener.hpp"
#include "app_transport_listener.hpp"
#include "transport_event_bridge.hpp"
#include "app_registry_listener.hpp"
#include "neighbour_hooks.hpp"
#include "covers/proxy_cover_providers.hpp"
#include "local_transport_setup.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/file_registration_providers.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/port_state.hpp"
#include "service_control/instance_guard.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/service_agent.hpp"
#include "shell_config.hpp"
#include "shell_event_emitter.hpp"
#include "supervision/app_power.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "supervision/system_wake.hpp"
#include "state/app_state.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kSetupTarget = "corvane_connector::setup";

using platform::shell::AppHandle;

struct ProxyInputs {
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> proxy_sessions;
  state::BootRandomBytes boot_random_bytes{};
};

// Under the state lock, twice: the proxy sessions, then a copy of the boot random bytes.
ProxyInputs take_proxy_inputs(app_state_lock::AppStateLock& state) {
  ProxyInputs inputs;
  {
    auto locked = state.lock();
    if (locked) inputs.proxy_sessions = (*locked)->proxy_sessions;
  }
  {
    auto locked = state.lock();
    if (locked) inputs.boot_random_bytes = (*locked)->boot_random_bytes;
  }
  return inputs;
}

void write_start_beacon() {
  const StartBeacon beacon = start_beacon_text();
  nlohmann::json data = nlohmann::json::object();
  data["version"] = CORVANE_VERSION;
  data["os"] = beacon.os;
  data["arch"] = beacon.arch;
  diagnostic_log::log("info", "system", beacon.message, data);
}

void write_daemon_status_beacon(const hooks::DaemonLiveness& liveness) {
  nlohmann::json data = nlohmann::json::object();
  data["running"] = liveness.running;
  data["source"] = liveness.source;
  diagnostic_log::log("info", "system",
                      fmt::format("Daemon status: {}", liveness.running ? "running" : "not running"),
                      data);
}

// Service staging, then the local stream proxy on the port it binds, then (with the service
// not running) the tunnel on that port.
void stage_service_then_start_proxy(const AppHandle& app,
                                    std::shared_ptr<app_state_lock::AppStateLock> state,
                                    ProxyInputs inputs, std::shared_ptr<TunnelChildSlot> tunnel_child_slot,
                                    daemon_manager::ServiceLayoutLock& service_layout) {
  hooks::run_service_staging(app, service_layout);
  const hooks::DaemonLiveness after_staging = hooks::probe_daemon_liveness();
  CORVANE_LOG_INFO(kSetupTarget, "[Setup] post-stage daemon probe running={} source={}",
                   after_staging.running, after_staging.source);

  std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url;
  {
    auto locked = state->lock();
    if (locked) tunnel_url = (*locked)->tunnel_url;
  }
  if (!tunnel_url) tunnel_url = std::make_shared<proxy::TunnelUrlHolder>();

  proxy::ProxyProviders providers;
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    cover_serve::add_cover_providers(providers, library->core);
  }
  remote_proxy::add_file_registration_providers(providers);
  // The hand-off the app runs while it replaces the service, kept by its sign-in state.
  const auto sign_in = app.state<auth::AuthProcessState>();
  const std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff =
      sign_in ? sign_in->instance_handoff : std::make_shared<instance_liveness::OwnHandoff>();
  providers.instance_identity = [own_handoff] {
    return instance_liveness::instance_identity_json(false, *own_handoff);
  };
  const auto refusal = std::make_shared<instance_guard::SplitBrainRefusal>();
  providers.plan_startup = [refusal, own_handoff] {
    return instance_guard::plan_proxy_startup(*refusal, static_cast<std::uint32_t>(::getpid()),
                                              instance_guard::real_probes(false, *own_handoff));
  };
  local_transport::fill_app_proxy_providers(providers, app);
  const std::uint16_t port = proxy::start_proxy(proxy::runtime_of(*state), inputs.proxy_sessions,
                                                inputs.boot_random_bytes, tunnel_url, std::move(providers),
                                                after_staging.running);
  if (port == 0) {
    hooks::emit_split_brain_refusal(app, *refusal);
    return;
  }
  {
    auto locked = state->lock();
    if (locked) (*locked)->proxy_port = port;
  }
  hooks::push_transport_config_to_webview(app, port);
  CORVANE_LOG_INFO(kSetupTarget, "[Proxy] stream proxy ready on port {}", port);
  diagnostic_log::log("info", "system", fmt::format("Proxy ready on port {}", port));
  if (const auto boot_timings = app.state<boot_phase_timing::BootPhaseTimings>()) boot_timings->record_service_ready();
  hooks::launch_cloud_shell_when_ready(app, "transport-ready");
  if (!after_staging.running) hooks::start_tunnel_for_port(app, port, *tunnel_child_slot, tunnel_url);
  {
    auto locked = state->lock();
    if (locked) (*locked)->tunnel_url = tunnel_url;
  }
}

}  // namespace

StartBeacon start_beacon_text() {
  const host_platform::HostPlatform platform = host_platform::read_host_platform();
  StartBeacon beacon{"", platform.os, platform.arch};
  beacon.message = fmt::format("Corvane Connector started \u2014 v{} on {} {}", CORVANE_VERSION,
                               beacon.os, beacon.arch);
  return beacon;
}

void run_setup(const AppHandle& app, const SetupInputs& inputs) {
  app.manage(inputs.runtime);
  // The shell's runtime sends "auth_reload" when a new sign-in must reach the service.
  // Where the app's parts report the faults its fleet diagnostics upload; made first, so that
  // every part that reports is handed it.
  const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
  app.manage(incidents);
  const auto sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener(), incidents);
  sign_in->reload_runtime = inputs.runtime;
  app.manage(sign_in);
  // The one service manager the service commands, the staging and the update check go through.
  const auto services = service_agent::make_service_manager();
  app.manage(services);
  // This process's start-up milestones, noted by the boot, the web view and the library.
  const auto boot_timings = boot_phase_timing::make_boot_timings();
  app.manage(boot_timings);
  const auto library = std::make_shared<local_library::LibraryRuntime>(std::make_shared<local_core_adapter::LocalCoreHandle>(
      app_library_areas(app, services, sign_in, boot_timings)));
  app.manage(library);
  // The tag reader's warnings of this program's scans are counted in its scan's warning session.
  tracing_bridge::record_tag_reader_warnings_in(local::scanner::shared_tag_warnings(library->core->scan_session));
  // The Desktop exports of the tray, the menus and the page, one at a time.
  app.manage(std::make_shared<escape_hatches::DesktopExports>());

  hooks::note_app_boot_time(app);
  hooks::break_stale_auth_refresh_lock();
  hooks::set_boot_phase(app, "starting");
  hooks::register_auth_health_handle(app);
  hooks::start_power_evaluator(app);
  (void)app.run_on_main_thread([app] { system_wake::install_observer_on_main_thread(app); });
  hooks::hand_event_handle_to_library(app);

  std::shared_ptr<events::CorvaneEventEmitter> emitter = std::make_shared<ShellEventEmitter>(app);

  // The per-device settings folder, read once here: the state and the zone recorder keep it.
  const std::filesystem::path device_dir = state::data_directory();
  // The commands reach it through the app; the listeners are handed it.
  auto last_session = std::make_shared<last_playback_session::SessionRecorder>(device_dir);
  app.manage(last_session);
  // The page events' bridge: the transport side's delivery hands events to it.
  const auto event_bridge = std::make_shared<transport_event_bridge::TransportEventBridge>(app);
  app.manage(event_bridge);
  // The transport tasks' runtime: the app holds it and shuts it down when it exits.
  const auto task_runtime = std::make_shared<transport_tasks::TaskRuntime>();
  app.manage(task_runtime);
  // The transport side: the app's own output, shell and power answers, the protocol clients, the
  // listening reports, the last session's recorder and the track advance on the side's own
  // records.
  const auto app_transport = std::make_shared<AppTransportListener>(app, power::app_power(app));
  // The field reports of the play road and the listening reports of the transport side, posted
  // on the same tasks. The track advance's replays report to them too.
  const auto reports = std::make_shared<field_report::ListeningReportPosts>();
  const auto transport_areas = std::make_shared<transport::TransportAreas>(
      event_bridge, task_runtime,
      transport::TransportAreas::Parts{.exclusive_output = app_transport,
                                       .bluos = std::make_shared<bluesound::BlockingBluosControl>(),
                                       .kef = std::make_shared<kef_w2_volume::NativeKefVolumeClient>(),
                                       .raat = std::make_shared<raat::BlockingRaatControl>(),
                                       .last_session = last_session,
                                       .listening_reports = reports,
                                       .shell = app_transport,
                                       .power = app_transport},
      advance_hooks::engine_track_advance_reporting_to(reports));
  // The reports read the records of the side they are a part of, now that it exists.
  reports->read_records_of(transport_areas->listening_evidence(), transport_areas->gapless_coverage());
  // The registry moves the active listening renderer the transport side's records hold.
  auto app_registry = app_renderer_registry(app, transport_areas->listening_evidence());
  // The play road, built after the transport side, whose parts it holds by reference.
  const auto playback_areas =
      app_playback(*transport_areas,
                   std::make_shared<AppPlayListener>(app, library->core, transport_areas->listening_evidence()),
                   library->core, last_session, reports, incidents);
  std::shared_ptr<app_state_lock::AppStateLock> state =
      state::new_state(std::move(app_registry), playback_areas, transport_areas, device_dir, incidents);
  app.manage(state);
  // The commands are handed both with the state they run on.
  app.manage(transport_areas);
  app.manage(playback_areas);
  // The transport commands of the page's bridge, the proxy's invoke route and the URI scheme,
  // on this program's transport side and play road. Nothing reads the table before this.
  app.manage(std::make_shared<local_transport_http::TransportTable>(
      local_transport_http::TransportOperations::real(*transport_areas, *playback_areas)));
  hooks::clear_hog_unsupported_cache(state);
  // The remote-access commands reach the in-app tunnel through it.
  app.manage(inputs.tunnel_child_slot);

  std::vector<std::filesystem::path> source_paths = hooks::read_library_source_paths();
  hooks::set_boot_phase(app, "loading_interface");
  hooks::remember_bundle_dir_and_start_pin_check(app);
  CORVANE_LOG_INFO(kSetupTarget,
                   "{} engine owns session; webview is a disposable remote fail_operational={} "
                   "reset_transport={} beacon={} remote={} riders={}",
                   "[DisposableRemote]", true, false, "ui_reattached_midplay",
                   R"names(["com.apple.WebKit.WebContent", "com.apple.WebKit.Networking", "Corvane Helper (Renderer)"])names",
                   9);
  hooks::install_native_escape_hatches(app);

  if (std::optional<platform::shell::Window> main_window = app.get_window(kMainWindowLabel)) {
    hooks::note_main_window_seen(app);
    hooks::sanitize_main_window_geometry(app, *main_window);
    hooks::install_reusable_main_window(*main_window);
    hooks::add_local_transport_document_script(*main_window);
    hooks::register_document_start_command_shim(*main_window);
  }

  hooks::note_deferred_cloud_shell_boot_context(app);
  hooks::start_web_view_supervision(app);
  hooks::spawn_webview_env_telemetry(app);
  hooks::start_boot_library_machinery(app, state);

  ProxyInputs proxy_inputs = take_proxy_inputs(*state);
  hooks::mint_transport_session_token(proxy_inputs.boot_random_bytes);

  write_start_beacon();
  const hooks::DaemonLiveness liveness = hooks::probe_daemon_liveness();
  write_daemon_status_beacon(liveness);
  if (liveness.running) {
    CORVANE_LOG_INFO(kSetupTarget,
                     "[Setup] daemon is running \u2014 skipping tunnel (daemon handles remote access)");
    hooks::start_service_event_subscription(app);
  }

  // The long-running tasks, in their start order.
  if (const auto library = app.state<local_library::LibraryRuntime>()) {
    local_core_adapter::set_event_handle(*library->core, std::make_shared<ShellEventSink>(app));
  }
  // The service staging and the update check's layout move write the same unit, one at a time.
  const auto service_layout = std::make_shared<daemon_manager::ServiceLayoutLock>();
  inputs.runtime->post_blocking(
      [app, state, proxy_inputs, tunnel_child_slot = inputs.tunnel_child_slot, service_layout] {
        stage_service_then_start_proxy(app, state, proxy_inputs, tunnel_child_slot, *service_layout);
      },
      "service-staging");
  // Discovery's follow-up probes run on threads the app owns and joins when it goes.
  app.manage(std::make_shared<runtime::BackgroundTasks>());
  const auto discovery_listener = std::make_shared<AppDiscoveryListener>(app.state<runtime::BackgroundTasks>(), *transport_areas);
  hooks::start_bluos_probe_loop(emitter, state, discovery_listener);
  hooks::start_mdns_browser(state);
  hooks::start_keepalive_supervision(app, emitter, state, *transport_areas);
  hooks::start_fleet_diagnostics_loop(app);
  hooks::start_transport_events_to_window(app);
  hooks::start_discovery(app, emitter, state, discovery_listener);

  hooks::install_microphone_permission_and_crash_recovery(app);
  hooks::start_startup_checks(app, source_paths);
  hooks::raise_release_manifest_startup_order(app);
  hooks::start_source_health(app);
  hooks::store_local_transport_app_handle(app);
  hooks::start_relay_bridge(app);
  hooks::store_update_integrity_handle(app);
  hooks::start_legacy_service_migration(app, service_layout);
  hooks::start_library_health_check(app);
  hooks::sync_local_audio_renderers(app, state);
  hooks::start_audio_device_watcher(app);
  hooks::start_release_manifest_checks(app);
  hooks::start_frontend_freshness_loops(app);
}

}  // namespace corvane::app
