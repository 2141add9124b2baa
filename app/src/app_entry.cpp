#include "app_entry.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "boot/boot_supervision.hpp"
#include "command_bridge.hpp"
#include "common/runtime.hpp"
#include "common/thread_name.hpp"
#include "logging/log_files.hpp"
#include "neighbour_hooks.hpp"
#include "open_file_limit.hpp"
#include "diagnostics/panic_hook.hpp"
#include "ipc/relay_evidence.hpp"
#include "state/app_support_dir.hpp"
#include "setup.hpp"
#include "shell_config.hpp"
#include "supervision/escape_hatches_reset.hpp"
#include "supervision/second_launch.hpp"
#include "ui_bundle/launch_resolution.hpp"
#include "ui_bundle/ipc_transport.hpp"
#include "ui_bundle_scheme.hpp"
#include "window_handlers.hpp"

namespace corvane::app {
namespace {

constexpr std::string_view kAppEntryTarget = "corvane_connector::app";

using platform::shell::AppHandle;

}  // namespace

int run() {
  // Whatever this program writes is the user's alone, also what it does not create itself: the
  // web view's processes inherit the mask and write their stores with it.
  ::umask(S_IRWXG | S_IRWXO);
  thread_name::set_current("main");
  (void)raise_open_file_limit(system_open_file_limit_access());
  logging::init_rotating_logger_inner(logging::log_dir(), logging::kBaseName, /*is_service=*/false,
                                      /*keep_handle=*/true);
  relay_evidence::set_force_postmessage_ipc(ipc_transport::should_force_postmessage_ipc());
  relay_evidence::init_at_process_start();
  panic_hook::install();
  if (Status secured = auth::secure_app_support_dir(); !secured) {
    CORVANE_LOG_WARN(kAppEntryTarget, "[startup] data folder not private: {}", secured.error().message);
  }
  // The boot watchdog's start deadline counts from here.
  const auto process_start = std::chrono::steady_clock::now();
  hooks::init_relay_token_at_process_start();
  auto tunnel_child_slot = std::make_shared<TunnelChildSlot>();

  // The shell's async runtime; a task that fails is recorded as a panic and the process goes on.
  auto runtime = std::make_shared<runtime::Runtime>();
  runtime->set_panic_handler(panic_hook::report_task_panic);

  auto app_cell = std::make_shared<AppHandleCell>();
  const ShellConfiguration configuration = build_shell_configuration_on_large_stack();

  platform::shell::Builder builder(configuration.app_id);
  builder.data_dir(auth::app_support_dir() / "shell")
      .web_data_dirs(auth::app_support_dir() / "webview", auth::app_cache_dir() / "webview")
      .window(configuration.main_window)
      .allowed_origins(configuration.allowed_origin_patterns)
      .document_start_origins(exact_page_origins())
      .single_instance_socket(second_launch::instance_socket_path())
      .single_instance([](const AppHandle& app, std::vector<std::string>, std::string) {
        hooks::handle_second_instance_launch(app);
      })
      .remember_main_window_state(true)
      .on_page_load(hooks::on_page_load)
      .on_window_event(close_stray_window)
      .app_menu(hooks::build_app_menu)
      .on_setup([tunnel_child_slot, runtime, process_start](const AppHandle& app) {
        app.manage(std::make_shared<boot_supervision::BootSupervision>(process_start));
        app.manage(std::make_shared<ui_bundle::LaunchResolution>());
        run_setup(app, SetupInputs{tunnel_child_slot, runtime});
      })
      .on_command(make_shell_command_handler(app_cell))
      .on_window_event(MainWindowPolicy(tunnel_child_slot, app_cell))
      .on_menu_event(handle_menu_event);
  hooks::register_transport_uri_scheme(builder);
  CORVANE_LOG_INFO(kAppEntryTarget, "[UiBundle] registering corvane-app URI scheme");
  builder.uri_scheme("corvane-app", [runtime](const AppHandle& app, platform::shell::SchemeRequest request,
                                               platform::shell::SchemeResponder responder) {
    runtime->post_blocking(
        [request = std::move(request), responder, resolution = boot_supervision::launch_resolution(app)] {
          responder.respond(
              serve_ui_bundle_request(resolution->bundle_dir_in_force(),
                                      resolution->remembered_pin().value_or(ui_bundle_update::UiPin::shipped()),
                                      request));
        },
        "ui-bundle-request");
  });
  hooks::append_local_transport_to_builder(builder);
  hooks::append_force_postmessage_to_builder(builder);
  builder.on_run_event(handle_run_event);
  builder.on_exit_signal(ExitOnSignal{});

  Result<platform::shell::App> built = builder.build();
  if (!built) {
    if (built.error().code == platform::shell::kHandedOverCode) {
      CORVANE_LOG_INFO(kAppEntryTarget, "[startup] another instance is running \u2014 handed over");
      return 0;
    }
    CORVANE_LOG_ERROR(kAppEntryTarget, "[startup] shell build failed: {}", built.error().message);
    throw std::runtime_error("error while building Corvane");
  }
  {
    auto cell = app_cell->lock();
    *cell = built->handle();
  }
  // This launch owns the instance now; the web views do not exist yet.
  escape_hatches::apply_pending_reset_before_webview(built->handle());
  const int status = built->run();
  hooks::stop_audio_device_watcher(built->handle());
  runtime->shutdown(std::chrono::milliseconds(500));
  return status;
}

}  // namespace corvane::app
