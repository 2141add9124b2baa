#pragma once
// The shell's inner state. Included only by the shell's own .cpp files: it pulls in GTK and
// WebKit.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/tracing.hpp"
#include "platform/shell.hpp"

namespace corvane::platform::shell {

inline constexpr std::string_view kLogTarget = "corvane_platform::shell";
// The isolated script world that alone can post to the command bridge: page script, and
// frames of other origins, have no way into it.
inline constexpr const char* kBridgeWorld = "corvane-bridge";
inline constexpr const char* kBridgeHandlerName = "corvaneIpc";
// How long a query from another thread waits for the main thread.
inline constexpr std::chrono::milliseconds kMainThreadQueryTimeout{5000};

void log_line(tracing::Level level, std::string_view message);

struct WindowCore : std::enable_shared_from_this<WindowCore> {
  std::weak_ptr<ShellCore> shell;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  bool destroyed = false;  // main thread only
  // The origin the bridge world reported for the page now loaded (main thread only).
  std::string page_origin;
  WindowGeometry last_geometry;
  bool has_geometry = false;
  // Page loads (main thread only): the load under way failed; the web view will show its own
  // error page for this URI next; the page now loading is that error page.
  bool load_failed = false;
  std::string error_page_uri;
  bool loading_error_page = false;
  guint save_state_timer = 0;

  Window handle() { return Window(shared_from_this()); }
};

struct ShellCore : std::enable_shared_from_this<ShellCore> {
  // Configuration, fixed once `build` returns.
  std::string app_id;
  std::filesystem::path data_dir;
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  std::vector<WindowConfig> window_configs;
  OriginAllowList allowed_origins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  std::vector<std::string> document_start_scripts;
  std::vector<std::string> document_start_origins;
  PageLoadHandler page_load_handler;
  SetupHandler setup_handler;
  CommandHandler command_handler;
  std::vector<WindowEventHandler> window_event_handlers;
  MenuEventHandler menu_event_handler;
  RunEventHandler run_event_handler;
  ExitSignalHandler exit_signal_handler;
  MenuBuilder app_menu_builder;
  bool remember_main_window = false;
  SecondInstanceHandler second_instance_handler;
  std::filesystem::path instance_socket_setting;  // empty: in data_dir
  std::vector<std::string> launch_args;

  // Runtime; main thread only unless said otherwise.
  std::thread::id main_thread;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<bool> running{false};
  bool exiting = false;
  // Set by the first exit request from any thread, before the loop has ended: a hand-off
  // that arrives meanwhile is answered "exiting".
  std::atomic<bool> exit_requested{false};
  int exit_code = 0;
  std::vector<std::shared_ptr<WindowCore>> windows;
  MediaCaptureDecider media_capture_decider;
  WebProcessTerminatedHandler web_process_terminated_handler;
  GObject* tray = nullptr;  // an AppIndicator
  bool notifications_ready = false;
  int instance_socket = -1;
  int instance_dir_fd = -1;  // only when the socket path is too long to use directly
  guint instance_watch = 0;
  std::filesystem::path instance_socket_path;
  std::vector<guint> exit_signal_sources;

  std::mutex managed_mutex;  // guards `managed`
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  ~ShellCore();

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Queues `work` onto the main loop (runs at once when called on the main thread).
  void post(std::function<void()> work);

  // Runs `query` on the main thread and waits for its answer.
  template <typename T>
  Result<T> query(std::function<Result<T>()> query_fn) {
    if (on_main_thread()) return query_fn();
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post([promise, query_fn = std::move(query_fn)] { promise->set_value(query_fn()); });
    if (future.wait_for(kMainThreadQueryTimeout) != std::future_status::ready) {
      return fail("shell main thread did not answer");
    }
    return future.get();
  }

  // Window lifecycle and events (shell_window.cpp).
  std::shared_ptr<WindowCore> create_window(const WindowConfig& config);
  void dispatch_window_event(WindowCore& window, WindowEvent& event);
  void restore_window_state(WindowCore& window);
  void save_window_state();

  // Command bridge (shell_bridge.cpp).
  void install_bridge(WindowCore& window);
  void on_bridge_message(WindowCore& window, std::string_view message);
  void deliver_event(WindowCore& window, std::string_view event_name, std::string_view payload);

  // Custom schemes (shell_schemes.cpp).
  void register_schemes();

  // Menus (shell_menus.cpp).
  // The menu bar of `window`, its accelerators attached to the window.
  GtkWidget* build_menu_bar(const Menu& menu, WindowCore& window);
  void dispatch_menu_event(const std::string& id);

  // Single-instance hand-off (shell_single_instance.cpp): true when this launch handed over.
  Result<bool> claim_or_hand_over();
  void close_instance_socket();

  // Run events and exit (shell_app.cpp).
  void fire_run_event(RunEvent& event);
  void request_exit(int code);
  void on_last_window_gone();
};

// Reads a heap-allocated std::function from a GSource callback; used with `post`.
gboolean run_posted_work(gpointer data);
void free_posted_work(gpointer data);

}  // namespace corvane::platform::shell
