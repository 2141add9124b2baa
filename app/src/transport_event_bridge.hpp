#pragma once
// The shell's side of the transport events: an event reaches the main page through the
// shell's emit, and only while that page is the product's own and has finished loading; during
// a load (a reload, a navigation), on the web view's error page for a failed load, or without a
// main window it goes to the core's queue, which the next finished load of a shell page
// replays. Readiness is tracked and decided on the main thread, so an
// event is either delivered or queued, never both and never lost in between. An event the page
// cannot take goes to the background service while that runs, over its socket.
//
// The app holds one bridge (managed, looked up by type) and builds its transport side's
// event delivery with it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "transport/transport_event_delivery.hpp"

namespace corvane::app::transport_event_bridge {

class TransportEventBridge final : public transport_events::EventRoads,
                                   public std::enable_shared_from_this<TransportEventBridge> {
 public:
  // Holds `app` weakly: the app holds the bridge.
  explicit TransportEventBridge(const platform::shell::AppHandle& app);

  // The main window exists from here on; before, no event is handed to the shell.
  void start();
  // A script for the main page that must reach a loaded page once: evaluated at once while the
  // main page is loaded, else kept (a newer script replaces a kept one) and evaluated when the
  // next load of a shell page in the main window finishes. Any thread; dropped before `start`.
  void eval_when_main_page_ready(std::string script);
  // Page loads of the main window (main thread).
  void on_main_page_load(const platform::shell::PageLoadEvent& event);
  // Events of the main window (main thread).
  void on_main_window_event(const platform::shell::WindowEvent& event);

  bool deliver_to_webview(std::string_view event, const std::string& payload_json) override;
  bool service_is_alive() override;
  Status service_send_line(const std::string& line, std::chrono::milliseconds limit) override;
  // The app has no subscribers of its own.
  bool service_broadcast(std::string_view event, const std::string& payload_json) override;

 private:
  // The app once started, while its shell lives.
  std::optional<platform::shell::AppHandle> started_app() const;
  // To the app's event delivery (through the state the app manages), as the page could not
  // take it.
  void hand_back_undelivered(const platform::shell::AppHandle& app, std::string_view event,
                             const std::string& payload_json);

  const platform::shell::WeakAppHandle app_;
  std::atomic<bool> started_{false};
  std::atomic<bool> main_window_alive_{false};
  // Written and read on the main thread only.
  bool main_page_ready_ = false;
  std::optional<std::string> script_for_next_load_;
};

// The bridge `app` holds; null before setup built it.
std::shared_ptr<TransportEventBridge> bridge_of(const platform::shell::AppHandle& app);

}  // namespace corvane::app::transport_event_bridge
