#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>

#include "common/fs.hpp"
#include "platform/shell_private.hpp"

namespace corvane::platform::shell {

void log_line(tracing::Level level, std::string_view message) {
  tracing::emit(level, kLogTarget, message);
}

gboolean run_posted_work(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void free_posted_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

namespace {

struct ExitSignalSource {
  std::weak_ptr<ShellCore> core;
  int signal = 0;
};

gboolean dispatch_exit_signal(gpointer data) {
  const auto* source = static_cast<ExitSignalSource*>(data);
  if (auto core = source->core.lock(); core && core->exit_signal_handler) {
    core->exit_signal_handler(core->handle(), source->signal);
  }
  return G_SOURCE_CONTINUE;
}

void free_exit_signal_source(gpointer data) { delete static_cast<ExitSignalSource*>(data); }

}  // namespace

ShellCore::~ShellCore() {
  for (const guint source : exit_signal_sources) g_source_remove(source);
  close_instance_socket();
  if (web_context != nullptr) g_object_unref(web_context);
  if (loop != nullptr) g_main_loop_unref(loop);
}

void ShellCore::post(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted_work,
                             new std::function<void()>(std::move(work)), free_posted_work);
}

void ShellCore::fire_run_event(RunEvent& event) {
  if (run_event_handler) run_event_handler(handle(), event);
}

void ShellCore::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_requested.store(true);
  // The next launch may take over at once.
  close_instance_socket();
  exit_code = code;
  RunEvent event{RunEventKind::Exit, code};
  fire_run_event(event);
  save_window_state();
  if (loop != nullptr) g_main_loop_quit(loop);
}

void ShellCore::on_last_window_gone() {
  if (exiting) return;
  RunEvent event{RunEventKind::ExitRequested, 0};
  fire_run_event(event);
  if (!event.exit_prevented) request_exit(0);
}

// ---------------------------------------------------------------------------------------------
// AppHandle

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  auto found = core_->query<std::optional<Window>>([core = core_, wanted = std::string(label)]()
                                                       -> Result<std::optional<Window>> {
    for (auto& window : core->windows) {
      if (!window->destroyed && window->label == wanted) return std::optional(window->handle());
    }
    return std::optional<Window>();
  });
  return found ? *found : std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  auto found = core_->query<std::vector<Window>>([core = core_]() -> Result<std::vector<Window>> {
    std::vector<Window> result;
    for (auto& window : core->windows) {
      if (!window->destroyed) result.push_back(window->handle());
    }
    return result;
  });
  return found ? *found : std::vector<Window>{};
}

Status AppHandle::run_on_main_thread(std::function<void()> work) const {
  if (!work) return fail("no work given");
  core_->post(std::move(work));
  return {};
}

bool AppHandle::is_main_thread() const { return core_->on_main_thread(); }

void AppHandle::exit(int code) const {
  core_->exit_requested.store(true);
  core_->post([core = core_, code] { core->request_exit(code); });
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->managed_mutex);
  return core_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->managed_mutex);
  auto found = core_->managed.find(type);
  return found == core_->managed.end() ? nullptr : found->second;
}

std::vector<ScreenArea> AppHandle::screens() const {
  auto found = core_->query<std::vector<ScreenArea>>([]() -> Result<std::vector<ScreenArea>> {
    std::vector<ScreenArea> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return areas;
    const int count = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle rect{};
      gdk_monitor_get_workarea(monitor, &rect);
      areas.push_back({rect.x, rect.y, rect.width, rect.height, gdk_monitor_get_scale_factor(monitor),
                       monitor == primary || (primary == nullptr && i == 0)});
    }
    return areas;
  });
  return found ? *found : std::vector<ScreenArea>{};
}

const std::filesystem::path& AppHandle::data_dir() const { return core_->data_dir; }

void AppHandle::set_media_capture_decider(MediaCaptureDecider decider) const {
  core_->post([core = core_, decider = std::move(decider)]() mutable { core->media_capture_decider = std::move(decider); });
}

void AppHandle::set_web_process_terminated_handler(WebProcessTerminatedHandler handler) const {
  core_->post([core = core_, handler = std::move(handler)]() mutable {
    core->web_process_terminated_handler = std::move(handler);
  });
}
const std::string& AppHandle::app_id() const { return core_->app_id; }

// ---------------------------------------------------------------------------------------------
// App

int App::run() {
  auto core = core_;
  core->main_thread = std::this_thread::get_id();
  core->loop = g_main_loop_new(nullptr, FALSE);
  core->running = true;
  for (const auto& config : core->window_configs) core->create_window(config);

  // The setup hook runs in the loop's first turn, after the windows exist.
  auto first_turn = new std::function<void()>([core] {
    if (core->exiting) return;
    if (core->setup_handler) core->setup_handler(core->handle());
    RunEvent ready{RunEventKind::Ready, 0};
    core->fire_run_event(ready);
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_work, first_turn, free_posted_work);

  g_main_loop_run(core->loop);
  core->running = false;

  // Take the windows down without raising their events: the Exit run event was the last word.
  auto windows = std::move(core->windows);
  for (auto& window : windows) {
    if (window->save_state_timer != 0) g_source_remove(window->save_state_timer);
    window->save_state_timer = 0;
    if (!window->destroyed && window->window != nullptr) {
      window->destroyed = true;
      gtk_widget_destroy(window->window);
    }
  }
  if (core->tray != nullptr) {
    g_object_unref(core->tray);
    core->tray = nullptr;
  }
  core->close_instance_socket();
  // Let GTK finish the destruction it queued.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return core->exit_code;
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder::Builder(std::string app_id) : core_(std::make_shared<ShellCore>()) {
  core_->app_id = std::move(app_id);
}

Builder& Builder::data_dir(std::filesystem::path dir) {
  core_->data_dir = std::move(dir);
  return *this;
}
Builder& Builder::web_data_dirs(std::filesystem::path data_dir, std::filesystem::path cache_dir) {
  core_->web_data_dir = std::move(data_dir);
  core_->web_cache_dir = std::move(cache_dir);
  return *this;
}
Builder& Builder::window(WindowConfig config) {
  core_->window_configs.push_back(std::move(config));
  return *this;
}
Builder& Builder::allowed_origins(std::vector<std::string> patterns) {
  pending_origin_patterns_ = std::move(patterns);
  return *this;
}
Builder& Builder::uri_scheme(std::string scheme, SchemeHandler handler) {
  core_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::document_start_script(std::string script) {
  core_->document_start_scripts.push_back(std::move(script));
  return *this;
}
Builder& Builder::document_start_origins(std::vector<std::string> origins) {
  core_->document_start_origins = std::move(origins);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
  core_->page_load_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_setup(SetupHandler handler) {
  core_->setup_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  core_->command_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  core_->menu_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_exit_signal(ExitSignalHandler handler) {
  core_->exit_signal_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  core_->run_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::app_menu(MenuBuilder builder) {
  core_->app_menu_builder = std::move(builder);
  return *this;
}
Builder& Builder::remember_main_window_state(bool enabled) {
  core_->remember_main_window = enabled;
  return *this;
}
Builder& Builder::single_instance(SecondInstanceHandler handler) {
  core_->second_instance_handler = std::move(handler);
  return *this;
}
Builder& Builder::single_instance_socket(std::filesystem::path socket_path) {
  core_->instance_socket_setting = std::move(socket_path);
  return *this;
}

Builder& Builder::launch_args(std::vector<std::string> args) {
  core_->launch_args = std::move(args);
  return *this;
}

Result<App> Builder::build() {
  if (!core_) return fail("shell builder already used");
  auto core = std::move(core_);
  auto origins = OriginAllowList::from_patterns(pending_origin_patterns_);
  if (!origins) return origins.error();
  core->allowed_origins = std::move(origins).value();

  if (core->data_dir.empty() && (core->remember_main_window || core->second_instance_handler)) {
    return fail("shell needs a data directory for window state and single-instance hand-off");
  }
  for (const auto* dir : {&core->data_dir, &core->web_data_dir, &core->web_cache_dir}) {
    if (dir->empty()) continue;
    if (auto made = corvane::fs::create_private_dirs(*dir); !made) return made.error();
  }
  core->main_thread = std::this_thread::get_id();
  // A second launch hands over before it needs a display.
  if (core->second_instance_handler) {
    auto handed_over = core->claim_or_hand_over();
    if (!handed_over) return handed_over.error();
    if (*handed_over) {
      return fail("handed over to the running instance", std::string(kHandedOverCode));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the desktop shell");

  // A context of our own keeps scheme registrations with this shell.
  if (core->web_data_dir.empty() && core->web_cache_dir.empty()) {
    core->web_context = webkit_web_context_new();
  } else {
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", core->web_data_dir.empty() ? nullptr : core->web_data_dir.c_str(),
        "base-cache-directory", core->web_cache_dir.empty() ? nullptr : core->web_cache_dir.c_str(), nullptr);
    core->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
  }
  core->register_schemes();
  if (core->exit_signal_handler) {
    for (const int signal : {SIGTERM, SIGINT}) {
      core->exit_signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, dispatch_exit_signal,
                                                                 new ExitSignalSource{core, signal},
                                                                 free_exit_signal_source));
    }
  }
  return App(std::move(core));
}

}  // namespace corvane::platform::shell
