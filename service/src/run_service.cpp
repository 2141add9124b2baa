#include "run_service.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_disk_adopt.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/live_token.hpp"
#include "auth/persisted_refresh.hpp"
#include "auth/token_fp.hpp"
#include "common/asio_runtime.hpp"
#include "common/fs.hpp"
#include "common/watch.hpp"
#include "covers/thumb_backfill.hpp"
#include "diagnostics/disposable_remote.hpp"
#include "fleet/fleet_incident.hpp"
#include "fleet/fleet_upload_loop.hpp"
#include "library_host.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/sources_watcher.hpp"
#include "service_auth_health_listener.hpp"
#include "service_quiet_open.hpp"
#include "ipc/event_subscribers.hpp"
#include "ipc_server.hpp"
#include "logging/logging.hpp"
#include "logging/tracing_bridge.hpp"
#include "covers/proxy_cover_providers.hpp"
#include "remote/catalog_health_providers.hpp"
#include "remote/file_registration_providers.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
#include "service_catalog_reads.hpp"
#include "service_control/daemon.hpp"
#include "service_control/instance_guard.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_shutdown.hpp"
#include "service_tunnel.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "auth_disk_watch.hpp"
#include "token_refresh_loop.hpp"
#include "tunnel_heartbeat.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::service_run {
namespace {

constexpr std::string_view kTarget = "corvane_service";

// No web view ever attaches to the service: its page-less start is the detach the diagnostics see.
void install_engine_remote_headless(disposable_remote::EngineSessions& engine_sessions) {
  CORVANE_LOG_INFO(kTarget,
                   "{} engine owns session; webview is a disposable remote fail_operational={} "
                   "reset_transport={} beacon={} remote={} riders={}",
                   "[DisposableRemote]", true, false, "ui_reattached_midplay",
                   R"names(["com.apple.WebKit.WebContent", "com.apple.WebKit.Networking", "Corvane Helper (Renderer)"])names",
                   9);
  engine_sessions.note_webview_detached("engine_start_no_webview");
}

// Events the service's own code forwards go to its subscribers; the service is alive by
// being this process. Nothing here has a web view or a service to relay to.
class ServiceEventRoads final : public transport_events::EventRoads {
 public:
  explicit ServiceEventRoads(std::shared_ptr<ipc::EventSubscribers> subscribers)
      : subscribers_(std::move(subscribers)) {}
  bool deliver_to_webview(std::string_view, const std::string&) override { return false; }
  bool service_is_alive() override { return true; }
  Status service_send_line(const std::string&, std::chrono::milliseconds) override {
    return fail(std::string(transport::kServiceUnavailable));
  }
  bool service_broadcast(std::string_view event, const std::string& payload_json) override {
    return subscribers_->broadcast_transport_event_text(event, payload_json);
  }

 private:
  const std::shared_ptr<ipc::EventSubscribers> subscribers_;
};

std::uint16_t start_service_proxy(app_state_lock::AppStateLock& state, runtime::Runtime& runtime,
                                  const std::shared_ptr<local_library::LibraryRuntime>& library,
                                  std::shared_ptr<const instance_liveness::OwnHandoff> own_handoff) {
  proxy::SessionMapHandle sessions;
  std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url;
  state::BootRandomBytes secret{};
  {
    auto locked = state.lock();
    if (!locked) return 0;
    sessions = (**locked).proxy_sessions;
    if (!(**locked).tunnel_url) (**locked).tunnel_url = std::make_shared<proxy::TunnelUrlHolder>();
    tunnel_url = (**locked).tunnel_url;
    secret = (**locked).boot_random_bytes;
  }
  proxy::ProxyProviders providers;
  providers.instance_identity = [own_handoff] { return instance_liveness::instance_identity_json(true, *own_handoff); };
  if (library) cover_serve::add_cover_providers(providers, library->core);
  remote_proxy::add_file_registration_providers(providers);
  // The catalogue API only: the service has no transport session token, so the invoke route is
  // absent and the library routes refuse every caller. Its album pages and statistics are the
  // service's governed reads, which never answer from the boot snapshot.
  remote_proxy::add_catalog_api_providers(providers, &runtime, library);
  service_catalog_reads::add_governed_catalog_providers(providers, runtime, library);
  // The service never terminates anyone: a GUI copy on 8888 is only asked to yield.
  providers.plan_startup = [refusal = std::make_shared<instance_guard::SplitBrainRefusal>(), own_handoff] {
    return instance_guard::plan_proxy_startup(*refusal, static_cast<std::uint32_t>(::getpid()),
                                              instance_guard::real_probes(true, *own_handoff));
  };
  const std::uint16_t port = proxy::start_proxy(proxy::runtime_of(state), sessions, secret, tunnel_url, std::move(providers), true);
  if (port == 0) {
    CORVANE_LOG_ERROR(kTarget, "[Service] proxy failed to start");
    return 0;
  }
  {
    auto locked = state.lock();
    if (locked) (**locked).proxy_port = port;
  }
  CORVANE_LOG_INFO(kTarget, "[Service] proxy ready on port {}", port);
  return port;
}


// Who is signed in, for the log only: the refresh loop loads the sign-in itself.
void log_signed_in_user(auth::AuthProcessState& auth_process) {
  const auto credentials = auth::read_auth_json(auth_process);
  if (!credentials) {
    CORVANE_LOG_WARN(kTarget, "[Service] no valid auth.json: {} \u2014 will retry in background", credentials.error().message);
    return;
  }
  const std::string fp = auth::token_fp(credentials->refresh_token);
  CORVANE_LOG_INFO(kTarget, "[Service] loaded credentials for user_id={} fp={}", credentials->user_id, fp);
  if (auth::is_refresh_fp_dead(auth_process.dead_refresh, fp)) {
    CORVANE_LOG_WARN(kTarget,
                     "[Auth:lifecycle] startup skip replay fp={} dead this boot \u2014 token_refresh_loop will wait for re-login", fp);
    return;
  }
  CORVANE_LOG_INFO(kTarget, "[Auth:lifecycle] startup refresh deferred {}s \u2014 {}",
                   auth::token_refresh_startup_holdoff().count(), auth::startup_holdoff_log_label());
}

// Every refreshed or adopted access token goes out on the token watch (its receiver is the
// tunnel's); the force-refresh channel is registered for wake-ups by the loop's start.
std::jthread start_service_token_refresh(std::shared_ptr<auth::AuthProcessState> auth_process,
                                         const auth::LiveTokenHandle& live_token,
                                         watch::Sender<std::optional<std::string>> token_watch,
                                         std::shared_ptr<service_auth::ForceRefreshChannel> force_refresh) {
  auth::auth_session_adopt::register_service_token_notify(
      auth_process->adoption, [token_watch](std::optional<std::string> token) mutable { token_watch.send(std::move(token)); });
  service_auth::RefreshLoopInputs inputs;
  inputs.store = live_token;
  inputs.auth_process = std::move(auth_process);
  inputs.notify = [token_watch](std::optional<std::string> token) mutable { token_watch.send(std::move(token)); };
  inputs.startup_holdoff = auth::token_refresh_startup_holdoff();
  inputs.timings = service_auth::refresh_loop_timings_from_env();
  return service_auth::start_token_refresh_loop(std::move(inputs), std::move(force_refresh));
}

void note_service_mode(runtime::Runtime& runtime) {
  CORVANE_LOG_INFO(kTarget, "[Service] UPnP/Bluesound discovery skipped in service mode (file serving only)");
  (void)runtime;
}

}  // namespace

std::unique_ptr<sources::SourcesFileWatcher> start_service_sources() {
  auto list = std::make_shared<sources::SharedSourceList>();
  if (auto read = sources::read_sources_json()) {
    list->sources = std::move(*read);
  } else {
    // Said as the user's next step: the reason is the file's, and the app that writes it says more.
    CORVANE_LOG_WARN(kTarget, "[Service] Local library not configured \u2014 open Corvane and add a library source to "
                              "enable remote playback");
  }
  CORVANE_LOG_INFO(kTarget, "[Service] loaded {} library sources", list->sources.size());
  auto watcher = std::make_unique<sources::SourcesFileWatcher>(list, nullptr, kSourcesSettleDelay, true);
  // A watch that cannot be placed leaves the list as read at start (logged by the watcher).
  (void)watcher->start();
  return watcher;
}

void run_service(runtime::Runtime& runtime) {
  disposable_remote::EngineSessions engine_sessions;
  install_engine_remote_headless(engine_sessions);
  // The socket server fills them; the service's own code broadcasts to them.
  const auto subscribers = std::make_shared<ipc::EventSubscribers>();
  // The transport tasks' runtime: shut down below, before the state it runs tasks for goes.
  const auto task_runtime = std::make_shared<transport_tasks::TaskRuntime>();
  // The service serves files and relays events: it has no exclusive output, runs no BluOS, KEF
  // or RAAT control, no transport monitor or track advance, posts no listening report, keeps no
  // last session and holds no power assertion, and it has no shell. Its transport side is built
  // with no part; the reload-safe events leave by its subscribers.
  const auto service_transport = std::make_shared<transport::TransportAreas>(
      std::make_shared<ServiceEventRoads>(subscribers), task_runtime);
  const auto live_token = std::make_shared<auth::LiveTokenStore>();
  // Where the service's parts report the faults its fleet diagnostics upload.
  const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
  const auto auth_process = std::make_shared<auth::AuthProcessState>(
      std::make_shared<service_auth::ServiceAuthHealthListener>(service_transport), incidents);
  log_signed_in_user(*auth_process);
  // What the service keeps of the local library, the engine handle among it.
  const auto library = std::make_shared<local_library::LibraryRuntime>(
      std::make_shared<local_core_adapter::LocalCoreHandle>(service_library::service_library_areas(auth_process)));
  // The tag reader's warnings of the service's scans are counted in its scan's warning session.
  tracing_bridge::record_tag_reader_warnings_in(local::scanner::shared_tag_warnings(library->core->scan_session));

  // It watches until this function returns.
  const auto sources_watcher = start_service_sources();

  // The service has no web view to heal a zone in or restore one to, keeps no listening session
  // and runs no rescue probe: its renderer registry reports to nobody.
  auto service_registry = std::make_shared<registry::RendererRegistry>();
  // Nor does it run the areas around the play road: no transport monitor, advance, field report,
  // probe, guidance, exclusive output, BluOS player, share remount or play diagnostics, and no
  // catalogue gate or source health. Its play road is built with no part.
  auto service_playback = std::make_shared<playback::PlaybackAreas>();
  std::shared_ptr<app_state_lock::AppStateLock> state = state::new_state(std::move(service_registry),
                                                                      std::move(service_playback),
                                                                      service_transport, state::data_directory(),
                                                                      incidents);
  const std::uint16_t proxy_port = start_service_proxy(*state, runtime, library, auth_process->instance_handoff);
  ServiceTunnel service_tunnel;
  {
    std::shared_ptr<proxy::TunnelUrlHolder> tunnel_url;
    if (auto locked = state->lock()) tunnel_url = (**locked).tunnel_url;
    if (tunnel_url) service_tunnel.start(proxy_port, tunnel_url);
  }
  note_service_mode(runtime);

  // The watch and the signal listeners exist before the socket server starts: a
  // "prepare_shutdown" or a SIGTERM that arrives once the service answers must stop it cleanly.
  // A hand-off releases the library engine before the watch fires.
  const auto shutdown =
      std::make_shared<service_shutdown::ShutdownWatch>([core = library->core] {
        service_library::prepare_service_shutdown_for_handoff(*core);
      });
  shutdown->listen_for_signals(runtime);
  auto [token_watch, token_watch_receiver] = watch::channel<std::optional<std::string>>(std::nullopt);
  const auto force_refresh = std::make_shared<service_auth::ForceRefreshChannel>();
  std::jthread token_refresh = start_service_token_refresh(auth_process, live_token, token_watch, force_refresh);
  std::jthread auth_disk_watch = service_auth::start_auth_disk_watch(
      auth_process, live_token, [token_watch](std::optional<std::string> token) mutable { token_watch.send(std::move(token)); });
  std::shared_ptr<proxy::TunnelUrlHolder> heartbeat_url;
  if (auto locked = state->lock()) heartbeat_url = (**locked).tunnel_url;
  // A 401 waits for room in the refresh loop's channel rather than dropping the wake-up.
  std::jthread tunnel_heartbeat = start_tunnel_heartbeat(
      std::move(token_watch_receiver),
      real_heartbeat_needs(auth_process, heartbeat_url,
                           [force_refresh](std::stop_token stop, const std::string& refused) {
                             (void)force_refresh->send(stop, refused);
                           }));
  const auto fan_out = std::make_shared<service_ipc::EventFanOut>();
  const auto ipc_replies = service_ipc::start_ipc_server(
      runtime, {state, [shutdown](std::string_view reason) { shutdown->request(reason); }, live_token, auth_process,
                subscribers,
                std::shared_ptr<transport_events::TransportEventDelivery>(service_transport,
                                                                          &service_transport->event_delivery())},
      fan_out);
  service_library::start_library_engine_thread(library->core);
  // They stop with this function.
  const fleet_diagnostics::IncidentUploads incident_uploads(
      incidents, auth_process, proxy::runtime_of(*state).lan_address, proxy::runtime_of(*state).bound_port,
      library->core, fleet_diagnostics::ReportingProgram::background_service);
  std::jthread fleet_uploads = fleet_diagnostics::start_upload_loop(
      auth_process, proxy::runtime_of(*state).lan_address, proxy::runtime_of(*state).bound_port, library->core,
      {fleet_diagnostics::ReportingProgram::background_service,
       [auth_process, live_token] { return auth::get_or_refresh_persisted(*auth_process, *live_token); },
       fleet_diagnostics::upload_loop_timings_from_env(),
       {}});
  CORVANE_LOG_INFO(kTarget, "[Service] all services running \u2014 waiting for shutdown signal");

  shutdown->wait();
  CORVANE_LOG_INFO(kTarget, "[Service] shutting down...");
  ipc_replies->wait_for_none(std::chrono::seconds(2));
  // A scan still running is cancelled and the library's passes end between their steps, so
  // that none writes to the catalogue as the process exits (a hand-off has already stopped them).
  library->core->tasks.stop();
  {
    const auto live = live_token->snapshot();
    service_tunnel.shut_down(live ? std::optional<std::string>(live->token) : std::nullopt);
  }
  std::error_code error;
  const auto socket = daemon::socket_path();
  if (std::filesystem::exists(std::filesystem::symlink_status(socket, error))) std::filesystem::remove(socket, error);
  // The subscribers hear nothing more: the service is on its way out.
  fan_out->stop();
  task_runtime->shutdown();
}

}  // namespace corvane::service_run
