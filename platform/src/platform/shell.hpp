#pragma once
// The desktop shell: one process-wide GTK main loop hosting web-view windows, the IPC command
// bridge between page script and native code, custom URI schemes, menus, tray, dialogs,
// notifications, window-state memory and single-instance hand-off.
//
// Threading: the event loop owns the main thread. Every callback given to the builder runs on
// the main thread. `AppHandle`, `Window`, `Responder` and `SchemeResponder` may be used from
// any thread: off the main thread, actions are posted to the main thread, and queries wait for
// the main thread's answer (bounded by a timeout, then an error).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::platform::shell {

class AppHandle;
class Window;
struct ShellCore;  // the shell's private state, defined in the .cpp files
struct WindowCore;

// ---------------------------------------------------------------------------------------------
// Origins allowed to invoke commands.

// One origin: scheme and host lower-cased; port 0 means "the scheme's default" (80 for http,
// 443 for https, none for custom schemes).
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]" (a trailing path is tolerated and ignored). "null" and
// anything without a host fail.
Result<Origin> parse_origin(std::string_view text);

// The allow list is a setting: patterns such as "https://app.example", "corvane-app://localhost/*"
// or "https://*.preview.example". Matching is exact on scheme, host and effective port; a
// pattern's "/*" path suffix is ignored (origins carry no path); a leading "*." stands for
// exactly one DNS label, never a dot-spanning or substring match.
class OriginAllowList {
 public:
  OriginAllowList() = default;
  // Every pattern must parse; the first bad one is the error.
  static Result<OriginAllowList> from_patterns(const std::vector<std::string>& patterns);

  bool allows(std::string_view origin_text) const;
  bool allows(const Origin& origin) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    Origin origin;
    bool wildcard_label = false;  // host holds the part after "*."
  };
  std::vector<Pattern> patterns_;
};

// ---------------------------------------------------------------------------------------------
// Windows.

struct WindowConfig {
  std::string label = "main";
  std::string title = "Corvane";
  int width = 1280;
  int height = 800;
  std::string url;  // initial page, e.g. "corvane-app://localhost/index.html"
  bool visible = true;
};

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

// The work area of one monitor, in the same coordinates as WindowGeometry; `scale` device
// pixels make one of its points.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool primary = false;
};

struct WindowState {
  bool focused = false;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, FocusChanged, Resized, Moved };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  bool focused = false;  // FocusChanged: the new focus state
  WindowGeometry geometry{};  // Resized, Moved: the new size and position
  // CloseRequested only: set by a handler to keep the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class PageLoadPhase { Started, Finished };

// A page's request to capture from the microphone or the camera.
struct MediaCaptureRequest {
  std::string origin;           // the page's origin, "scheme://host[:port]"; empty when unknown
  bool origin_allowed = false;  // whether the origin is in the shell's allow list
  bool audio = false;
  bool video = false;  // a camera or a screen
};

struct PageLoadEvent {
  PageLoadPhase phase = PageLoadPhase::Started;
  std::string url;
  // The load failed (no route, name not resolved, refused, cancelled), or the page is the one
  // the web view shows in its place to say so. Either way none of the URL's own page was shown.
  bool failed = false;
};

// A handle to one window; copies refer to the same window. Operations on a destroyed window
// fail with "window is gone".
class Window {
 public:
  const std::string& label() const;
  // The app the window belongs to; nothing once the shell is gone.
  std::optional<AppHandle> app() const;

  Status show() const;
  Status hide() const;
  // Brings a minimised (iconified) window back.
  Status unminimize() const;
  Status set_focus() const;
  // An ordinary close request: window-event handlers see CloseRequested and may prevent it.
  Status close() const;
  Result<bool> is_visible() const;
  Result<WindowState> state() const;

  // Runs script in the page's main frame; the result is not awaited.
  Status eval(std::string_view script) const;
  Status reload() const;
  Status navigate(std::string_view url) const;
  Result<std::string> url() const;

  Result<WindowGeometry> geometry() const;
  Status set_geometry(const WindowGeometry& geometry) const;

  // Adds a user script injected at document start into the top frame of every later load of
  // a page of the document-start origins (Builder::document_start_origins).
  Status add_document_start_script(std::string_view script) const;

  // Removes the web view's HTTP disk and memory caches (cookies and other website data stay).
  // `done` runs on the main thread once the removal finished, with its outcome.
  Status clear_http_cache(std::function<void(Status)> done) const;

  bool operator==(const Window& other) const { return core_ == other.core_; }

 private:
  friend struct ShellCore;
  friend struct WindowCore;
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}
  std::shared_ptr<WindowCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Menus, tray, dialogs.

// Items the shell carries out itself instead of routing them to the menu-event handler.
enum class MenuRole { None, About, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct MenuItem {
  std::string id;  // routed to the menu-event handler; empty for submenus and separators
  std::string label;
  bool enabled = true;
  bool separator = false;
  // "CmdOrCtrl+F" style: modifiers and one key joined by "+"; application menu only.
  std::string accelerator;
  MenuRole role = MenuRole::None;
  std::vector<MenuItem> children;  // non-empty: a submenu
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;  // application menu: top-level submenus of the menu bar
  bool operator==(const Menu&) const = default;
};

// The menu bar a window gets when the application adds nothing: an Edit menu of the web view's
// editing commands.
Menu default_app_menu();

// A "CmdOrCtrl+F" accelerator in GTK's notation ("<Control>f"); empty when it names no key.
std::string gtk_accelerator_name(std::string_view accelerator);

struct MenuEvent {
  std::string id;
};

struct TrayConfig {
  std::string id = "corvane";
  std::string icon_name = "audio-x-generic";  // icon theme name or an absolute file path
  std::string tooltip;
  Menu menu;
  // The item a secondary activation of the icon (a middle click) runs; empty for none.
  std::string secondary_activate_id;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  std::vector<std::string> buttons = {"OK"};
  // The button Return chooses; Escape and closing the dialog choose none.
  std::optional<std::size_t> default_button;
};

// ---------------------------------------------------------------------------------------------
// Commands from the page.

// Answers one command exactly once; later answers are ignored. May be copied and moved to any
// thread. If every copy is dropped unanswered, the call is rejected with
// "command dropped without an answer" so the page's promise never hangs.
class Responder {
 public:
  // `json_value` must be one JSON value in text form ("null", "{...}", "\"text\"").
  void resolve(std::string json_value) const;
  // `json_error` is a JSON value too: an error text as a JSON string, or an error object.
  void reject(std::string json_error) const;
  bool answered() const;

  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;    // e.g. "play_uri"
  std::string args_json;  // a JSON object with camelCase keys; "{}" when none
  std::string origin;     // the calling frame's security origin, e.g. "corvane-app://localhost"
  Responder responder;
  Window window;  // the window whose page made the call
};

// ---------------------------------------------------------------------------------------------
// Custom URI schemes.

struct SchemeRequest {
  std::string uri;     // the whole request URI
  std::string path;    // its path, e.g. "/index.html"
  std::string method;  // "GET", "POST", ...
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  // A "Content-Type" header sets the response's content type (default
  // "application/octet-stream").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one scheme request exactly once, from any thread; later answers are ignored. Dropped
// unanswered, the request fails with status 500.
class SchemeResponder {
 public:
  void respond(SchemeResponse response) const;

  struct State;
  explicit SchemeResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Run events.

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
  // ExitRequested only (the last window is gone): keeps the loop running.
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

// ---------------------------------------------------------------------------------------------
// Handlers.

using SetupHandler = std::function<void(const AppHandle&)>;
using CommandHandler = std::function<void(Invocation)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;
using MenuBuilder = std::function<Menu(const AppHandle&)>;
// Answers true to grant a capture request.
using MediaCaptureDecider = std::function<bool(const Window&, const MediaCaptureRequest&)>;
// A window's web content process ended: "crashed", "exceeded_memory_limit" or "terminated_by_api".
using WebProcessTerminatedHandler = std::function<void(const Window&, std::string_view reason)>;
// SIGTERM or SIGINT reached the process: the signal's number, on the main thread.
using ExitSignalHandler = std::function<void(const AppHandle&, int signal)>;
// The running instance's side of a hand-off: the second launch's arguments and working folder.
using SecondInstanceHandler =
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// ---------------------------------------------------------------------------------------------
// The application handle: cheap to copy, valid for the life of the process.

class AppHandle {
 public:
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Sends an event to every window's page, whose listeners (registered with
  // `window.__CORVANE_IPC__.listen(name, callback)`) get the parsed payload. Pages from origins
  // outside the allow list get nothing.
  Status emit(std::string_view event_name, std::string_view json_payload) const;

  // Runs `work` on the main thread (at once when already there).
  Status run_on_main_thread(std::function<void()> work) const;
  bool is_main_thread() const;

  // Ends the event loop: the Exit run event, then `App::run` returns `code`.
  void exit(int code) const;

  // Managed state, looked up by type. The first registration of a type is kept; `manage`
  // answers whether this call registered it.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Installs (or replaces) the tray icon and its menu. Answers false, quietly, where no tray
  // host exists.
  bool set_tray(const TrayConfig& tray) const;

  // Shows a modal message dialog; `on_close` gets the index of the chosen button, or nothing
  // when the dialog was dismissed.
  void show_message_dialog(MessageDialog dialog,
                           std::function<void(std::optional<std::size_t>)> on_close = {}) const;

  // Decides the pages' capture requests from now on; without a decider every one is denied.
  void set_media_capture_decider(MediaCaptureDecider decider) const;
  void set_web_process_terminated_handler(WebProcessTerminatedHandler handler) const;

  // Shows a desktop notification. Answers false, quietly, when no notification service runs.
  bool notify(std::string_view title, std::string_view body) const;

  std::vector<ScreenArea> screens() const;
  const std::filesystem::path& data_dir() const;
  const std::string& app_id() const;

  explicit AppHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

 private:
  friend class WeakAppHandle;
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<ShellCore> core_;
};

// A handle that does not keep the app alive, for what the app itself holds (its managed state,
// the callbacks it hands out): those must not hold the app in turn.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core_) {}
  // The app while its shell lives; nothing afterwards.
  std::optional<AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<ShellCore> core_;
};

// ---------------------------------------------------------------------------------------------
// Building and running.

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the GTK main loop on the calling (main) thread until `exit`; the setup hook runs in
  // the loop's first turn. Returns the exit code. Call once.
  int run();

  explicit App(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<ShellCore> core_;
};

// The error code `Builder::build` answers with when another instance of the application is
// running and took over this launch's arguments: the caller exits with status 0.
inline constexpr std::string_view kHandedOverCode = "handed_over_to_running_instance";

class Builder {
 public:
  explicit Builder(std::string app_id);

  // Where window-state memory and the single-instance socket live (created 0700 if missing).
  Builder& data_dir(std::filesystem::path dir);
  // Where the web view keeps its website data (local storage, cookies, the HSTS store) and its
  // caches, both created 0700 if missing. Without them WebKit picks folders of its own, named
  // after the program, in the user's data and cache directories.
  Builder& web_data_dirs(std::filesystem::path data_dir, std::filesystem::path cache_dir);
  Builder& window(WindowConfig config);
  Builder& allowed_origins(std::vector<std::string> patterns);
  Builder& uri_scheme(std::string scheme, SchemeHandler handler);
  // Injected at document start into the top frame of every page of every window whose origin
  // is one of the document-start origins.
  Builder& document_start_script(std::string script);
  // The origins whose pages get the document-start scripts (of the builder and of
  // Window::add_document_start_script), each as a page's location gives it: "scheme://host"
  // with ":port" only for a port other than the scheme's default. Compared exactly; without
  // any, no page gets them. A script runs inside a block, so its top-level let and const
  // bindings stay its own.
  Builder& document_start_origins(std::vector<std::string> origins);
  Builder& on_page_load(PageLoadHandler handler);
  Builder& on_setup(SetupHandler handler);
  Builder& on_command(CommandHandler handler);
  // Called for every event of every window, in registration order.
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  // Hands SIGTERM and SIGINT to `handler` on the main thread from `build` on. Without one they
  // keep their default effect and end the process at once.
  Builder& on_exit_signal(ExitSignalHandler handler);
  // The application menu, built when the first window is created.
  Builder& app_menu(MenuBuilder builder);
  // Remembers size, position and maximised state of the window labelled "main" only.
  Builder& remember_main_window_state(bool enabled = true);
  // Enables the single-instance hand-off; `handler` runs in the running instance. A launch
  // whose running instance answers that it is exiting waits up to 10 s to take over.
  Builder& single_instance(SecondInstanceHandler handler);
  // Where the hand-off socket lives (its folder is created 0700); default: in the data directory.
  Builder& single_instance_socket(std::filesystem::path socket_path);
  // The arguments handed to a running instance (default: none).
  Builder& launch_args(std::vector<std::string> args);

  // Initialises GTK (needs a display), checks single-instance ownership (a second launch hands
  // over and answers kHandedOverCode), registers schemes and the command bridge. Windows are
  // created when `run` starts, before the setup hook.
  Result<App> build();

 private:
  std::shared_ptr<ShellCore> core_;
  std::vector<std::string> pending_origin_patterns_;
};

}  // namespace corvane::platform::shell
