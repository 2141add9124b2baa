#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/shell_private.hpp"

namespace corvane::platform::shell {
namespace {

constexpr const char* kWindowStateFile = "window-state.json";
constexpr const char* kRememberedLabel = "main";
constexpr guint kSaveStateDelayMs = 500;

ShellCore* shell_of(WindowCore& window) {
  auto shell = window.shell.lock();
  return shell.get();
}

WindowGeometry read_geometry(GtkWidget* widget) {
  WindowGeometry geometry;
  gtk_window_get_position(GTK_WINDOW(widget), &geometry.x, &geometry.y);
  gtk_window_get_size(GTK_WINDOW(widget), &geometry.width, &geometry.height);
  geometry.maximized = gtk_window_is_maximized(GTK_WINDOW(widget));
  return geometry;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto* shell = shell_of(*window);
  if (shell == nullptr) return FALSE;
  WindowEvent event{WindowEventKind::CloseRequested};
  shell->dispatch_window_event(*window, event);
  if (event.close_prevented) return TRUE;
  if (window->label == kRememberedLabel) shell->save_window_state();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  if (window->destroyed) return;
  window->destroyed = true;
  if (window->save_state_timer != 0) {
    g_source_remove(window->save_state_timer);
    window->save_state_timer = 0;
  }
  auto shell = window->shell.lock();
  if (!shell) return;
  // Keep the core alive while its handlers run.
  auto self = window->shared_from_this();
  WindowEvent event{WindowEventKind::Destroyed};
  shell->dispatch_window_event(*window, event);
  std::erase(shell->windows, self);
  if (shell->windows.empty()) shell->on_last_window_gone();
}

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  if (auto* shell = shell_of(*window)) {
    WindowEvent event{WindowEventKind::FocusChanged, focus->in != 0};
    shell->dispatch_window_event(*window, event);
  }
  return FALSE;
}

gboolean save_state_later(gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  window->save_state_timer = 0;
  if (auto* shell = shell_of(*window)) shell->save_window_state();
  return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto* shell = shell_of(*window);
  if (shell == nullptr) return FALSE;
  const auto geometry = read_geometry(widget);
  const bool moved = !window->has_geometry || geometry.x != window->last_geometry.x ||
                     geometry.y != window->last_geometry.y;
  const bool resized = !window->has_geometry || geometry.width != window->last_geometry.width ||
                       geometry.height != window->last_geometry.height;
  window->last_geometry = geometry;
  window->has_geometry = true;
  if (resized) {
    WindowEvent event{WindowEventKind::Resized};
    event.geometry = geometry;
    shell->dispatch_window_event(*window, event);
  }
  if (moved) {
    WindowEvent event{WindowEventKind::Moved};
    event.geometry = geometry;
    shell->dispatch_window_event(*window, event);
  }
  if (shell->remember_main_window && window->label == kRememberedLabel &&
      window->save_state_timer == 0) {
    window->save_state_timer = g_timeout_add(kSaveStateDelayMs, save_state_later, window);
  }
  return FALSE;
}

// WebKit answers a failed load with a load of its own error page under the failing URI, which
// looks like the page itself loading; both are told apart here. Its stock error page follows every
// failure but these, which start no page of their own.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  window->load_failed = true;
  const bool shows_error_page =
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
      !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  window->error_page_uri = shows_error_page && failing_uri != nullptr ? failing_uri : "";
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  if (load_event != WEBKIT_LOAD_STARTED && load_event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri != nullptr ? uri : "";
  bool failed = false;
  if (load_event == WEBKIT_LOAD_STARTED) {
    window->loading_error_page = !window->error_page_uri.empty() && url == window->error_page_uri;
    window->error_page_uri.clear();
    window->load_failed = false;
    failed = window->loading_error_page;
  } else {
    failed = window->load_failed || window->loading_error_page;
    window->load_failed = false;
  }
  auto* shell = shell_of(*window);
  if (shell == nullptr || !shell->page_load_handler) return;
  PageLoadEvent event{load_event == WEBKIT_LOAD_STARTED ? PageLoadPhase::Started : PageLoadPhase::Finished, url,
                      failed};
  shell->page_load_handler(window->handle(), event);
}

std::string page_origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return {};
  const Result<Origin> origin = parse_origin(uri);
  if (!origin) return {};
  std::string text = origin->scheme + "://" + origin->host;
  if (origin->port != 0) text += ":" + std::to_string(origin->port);
  return text;
}

// Capture requests go to the application's decider; other permission requests keep WebKit's
// own handling.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  auto* window = static_cast<WindowCore*>(data);
  auto* shell = shell_of(*window);
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  MediaCaptureRequest capture;
  capture.origin = page_origin_of(view);
  capture.origin_allowed = shell != nullptr && !capture.origin.empty() && shell->allowed_origins.allows(capture.origin);
  capture.audio = webkit_user_media_permission_is_for_audio_device(media);
  capture.video = webkit_user_media_permission_is_for_video_device(media) ||
                  webkit_user_media_permission_is_for_display_device(media);
  const bool granted =
      shell != nullptr && shell->media_capture_decider && shell->media_capture_decider(window->handle(), capture);
  if (granted) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto* shell = shell_of(*window);
  if (shell == nullptr || !shell->web_process_terminated_handler) return;
  const std::string_view text = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded_memory_limit"
                                                                                     : "terminated_by_api";
  shell->web_process_terminated_handler(window->handle(), text);
}

// Pages may not open windows of their own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Runs `action` against a live window on the main thread.
Status act(const std::shared_ptr<WindowCore>& core, std::function<void(WindowCore&)> action) {
  auto shell = core->shell.lock();
  if (!shell) return fail("window is gone");
  if (shell->on_main_thread()) {
    if (core->destroyed) return fail("window is gone");
    action(*core);
    return {};
  }
  shell->post([core, action = std::move(action)] {
    if (!core->destroyed) action(*core);
  });
  return {};
}

template <typename T>
Result<T> ask(const std::shared_ptr<WindowCore>& core, std::function<Result<T>(WindowCore&)> query) {
  auto shell = core->shell.lock();
  if (!shell) return fail("window is gone");
  return shell->query<T>([core, query = std::move(query)]() -> Result<T> {
    if (core->destroyed) return fail("window is gone");
    return query(*core);
  });
}

}  // namespace

namespace {

// A user script runs in every page the view loads, foreign ones included: the guard is the
// page's own location at document start, before any of its script could run.
std::string script_for_origins(const std::vector<std::string>& origins, std::string_view script) {
  return "if (" + nlohmann::json(origins).dump() +
         ".indexOf(window.location.protocol + '//' + window.location.host) !== -1) {\n" + std::string(script) +
         "\n}\n";
}

void add_user_script(WebKitUserContentManager* manager, const std::vector<std::string>& origins,
                     std::string_view script) {
  const std::string guarded = script_for_origins(origins, script);
  auto* user_script = webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace

std::shared_ptr<WindowCore> ShellCore::create_window(const WindowConfig& config) {
  auto core = std::make_shared<WindowCore>();
  core->shell = weak_from_this();
  core->label = config.label;

  core->content_manager = webkit_user_content_manager_new();
  core->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                "user-content-manager", core->content_manager,
                                                nullptr));
  g_object_unref(core->content_manager);  // the view holds it
  install_bridge(*core);
  for (const auto& script : document_start_scripts) add_user_script(core->content_manager, document_start_origins, script);

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(core->window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(core->window), config.width, config.height);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (app_menu_builder) {
    auto menu = app_menu_builder(handle());
    if (!menu.items.empty()) gtk_box_pack_start(GTK_BOX(box), build_menu_bar(menu, *core), FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(core->web_view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(core->window), box);

  auto* raw = core.get();
  // The widget keeps its core alive for as long as GTK may still call the handlers below.
  g_object_set_data_full(G_OBJECT(core->window), "corvane-window-core",
                         new std::shared_ptr<WindowCore>(core), [](gpointer data) {
                           delete static_cast<std::shared_ptr<WindowCore>*>(data);
                         });
  g_signal_connect(core->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(core->window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(core->window, "focus-in-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(core->window, "focus-out-event", G_CALLBACK(on_focus), raw);
  g_signal_connect(core->window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(core->web_view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(core->web_view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(core->web_view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(core->web_view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(core->web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  // Capture is asked for through the decider; test runs use WebKit's mock devices.
  WebKitSettings* settings = webkit_web_view_get_settings(core->web_view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (g_strcmp0(g_getenv("CORVANE_WEBVIEW_MOCK_CAPTURE"), "1") == 0) {
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }

  windows.push_back(core);
  if (remember_main_window && core->label == kRememberedLabel) restore_window_state(*core);
  if (!config.url.empty()) webkit_web_view_load_uri(core->web_view, config.url.c_str());
  gtk_widget_show_all(box);
  if (config.visible) gtk_widget_show(core->window);
  return core;
}

void ShellCore::dispatch_window_event(WindowCore& window, WindowEvent& event) {
  auto handle = window.handle();
  for (auto& handler : window_event_handlers) handler(handle, event);
}

void ShellCore::restore_window_state(WindowCore& window) {
  auto text = corvane::fs::read_file(data_dir / kWindowStateFile, 64 * 1024);
  if (!text) return;
  auto parsed = corvane::json::parse_strict(*text, 64 * 1024);
  if (!parsed || !parsed->is_object()) return;
  auto entry = parsed->find(window.label);
  if (entry == parsed->end() || !entry->is_object()) return;
  try {
    const int width = entry->at("width").get<int>();
    const int height = entry->at("height").get<int>();
    if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(window.window), width, height);
    gtk_window_move(GTK_WINDOW(window.window), entry->at("x").get<int>(), entry->at("y").get<int>());
    if (entry->value("maximized", false)) gtk_window_maximize(GTK_WINDOW(window.window));
  } catch (const nlohmann::json::exception&) {
    log_line(tracing::Level::Warn, "[WindowState] ignoring unreadable window state");
  }
}

void ShellCore::save_window_state() {
  if (!remember_main_window) return;
  for (auto& window : windows) {
    if (window->destroyed || window->label != kRememberedLabel) continue;
    const auto geometry = read_geometry(window->window);
    nlohmann::json state = nlohmann::json::object();
    state[window->label] = {{"x", geometry.x},
                            {"y", geometry.y},
                            {"width", geometry.width},
                            {"height", geometry.height},
                            {"maximized", geometry.maximized}};
    auto written = corvane::fs::write_file_atomic(data_dir / kWindowStateFile, state.dump(),
                                                  corvane::fs::FileMode::Private);
    if (!written) {
      log_line(tracing::Level::Warn, "[WindowState] cannot save window state: " + written.error().message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Window

const std::string& Window::label() const { return core_->label; }

std::optional<AppHandle> Window::app() const {
  auto shell = core_->shell.lock();
  if (!shell) return std::nullopt;
  return AppHandle(std::move(shell));
}

Status Window::show() const {
  return act(core_, [](WindowCore& window) { gtk_window_present(GTK_WINDOW(window.window)); });
}

Status Window::unminimize() const {
  return act(core_, [](WindowCore& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

Status Window::hide() const {
  return act(core_, [](WindowCore& window) { gtk_widget_hide(window.window); });
}

Status Window::set_focus() const {
  return act(core_, [](WindowCore& window) {
    gtk_window_present(GTK_WINDOW(window.window));
    gtk_widget_grab_focus(GTK_WIDGET(window.web_view));
  });
}

Status Window::close() const {
  // Raised here rather than through the window manager so that it is decided by the time the
  // call returns on the main thread, and works for windows that were never shown.
  return act(core_, [](WindowCore& window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    if (GdkWindow* surface = gtk_widget_get_window(window.window)) {
      event->any.window = GDK_WINDOW(g_object_ref(surface));
    }
    event->any.send_event = TRUE;
    gboolean handled = FALSE;
    g_signal_emit_by_name(window.window, "delete-event", event, &handled);
    gdk_event_free(event);
    if (!handled && !window.destroyed) gtk_widget_destroy(window.window);
  });
}

Result<bool> Window::is_visible() const {
  return ask<bool>(core_, [](WindowCore& window) -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(window.window));
  });
}

Result<WindowState> Window::state() const {
  return ask<WindowState>(core_, [](WindowCore& window) -> Result<WindowState> {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    GdkWindow* surface = gtk_widget_get_window(window.window);
    const GdkWindowState flags = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
    return WindowState{static_cast<bool>(gtk_window_is_active(gtk_window)),
                       static_cast<bool>(gtk_widget_get_visible(window.window)),
                       (flags & GDK_WINDOW_STATE_ICONIFIED) != 0, static_cast<bool>(gtk_window_is_maximized(gtk_window))};
  });
}

Status Window::eval(std::string_view script) const {
  return act(core_, [script = std::string(script)](WindowCore& window) {
    webkit_web_view_evaluate_javascript(window.web_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status Window::reload() const {
  return act(core_, [](WindowCore& window) { webkit_web_view_reload(window.web_view); });
}

Status Window::navigate(std::string_view url) const {
  return act(core_, [url = std::string(url)](WindowCore& window) {
    webkit_web_view_load_uri(window.web_view, url.c_str());
  });
}

Result<std::string> Window::url() const {
  return ask<std::string>(core_, [](WindowCore& window) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(window.web_view);
    return std::string(uri != nullptr ? uri : "");
  });
}

Result<WindowGeometry> Window::geometry() const {
  return ask<WindowGeometry>(core_, [](WindowCore& window) -> Result<WindowGeometry> {
    return read_geometry(window.window);
  });
}

Status Window::set_geometry(const WindowGeometry& geometry) const {
  if (geometry.width <= 0 || geometry.height <= 0) return fail("window size must be positive");
  return act(core_, [geometry](WindowCore& window) {
    auto* gtk_window = GTK_WINDOW(window.window);
    if (!geometry.maximized && gtk_window_is_maximized(gtk_window)) gtk_window_unmaximize(gtk_window);
    gtk_window_resize(gtk_window, geometry.width, geometry.height);
    gtk_window_move(gtk_window, geometry.x, geometry.y);
    if (geometry.maximized) gtk_window_maximize(gtk_window);
  });
}

Status Window::clear_http_cache(std::function<void(Status)> done) const {
  return act(core_, [done = std::move(done)](WindowCore& window) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(window.web_view);
    auto* pending = new std::function<void(Status)>(done);
    webkit_website_data_manager_clear(
        manager, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
        0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Status)>> callback(static_cast<std::function<void(Status)>*>(data));
          GError* error = nullptr;
          const bool cleared =
              webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
          Status outcome;
          if (!cleared) {
            outcome = fail(error != nullptr ? error->message : "the cache clear failed");
            if (error != nullptr) g_error_free(error);
          }
          if (*callback) (*callback)(outcome);
        },
        pending);
  });
}

Status Window::add_document_start_script(std::string_view script) const {
  return act(core_, [script = std::string(script)](WindowCore& window) {
    const auto shell = window.shell.lock();
    if (!shell) return;
    add_user_script(window.content_manager, shell->document_start_origins, script);
  });
}

}  // namespace corvane::platform::shell
