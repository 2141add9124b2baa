#pragma once
// Transport events that survive a reload of the web view. Each event reaches the page by one
// road only, the shell's emit, and only while the main page has finished loading; otherwise it
// goes to the background service when that runs, else into a queue of the latest 32 events
// that the next finished page load replays in order. Relayed events coming back from the
// service are accepted only under the names that travel this way.
//
// The other direction, shared with the service: events for the service's subscribers, kept
// (the latest 32) while nobody subscribes.
//
// Each program's transport side holds one delivery for its life (reached as
// `TransportAreas::event_delivery()`), built with the program's roads out.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::transport_tasks {
class TaskRuntime;
}  // namespace corvane::transport_tasks

namespace corvane::transport_events {

inline constexpr std::size_t kPendingCapacity = 32;

struct PendingEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const PendingEvent&) const = default;
};

// Where an event leaves this process. Thread contract: every member may be called on any
// thread (an emitter's, the shell's main thread, a transport blocking-pool worker); only
// `service_send_line` may block, for up to its limit.
class EventRoads {
 public:
  virtual ~EventRoads() = default;
  // The shell's side: false when the main window is missing; once it has answered true the
  // event is the shell's: a page that is not ready when the event reaches it hands the event
  // to `TransportEventDelivery::undeliverable`.
  virtual bool deliver_to_webview(std::string_view event, const std::string& payload_json) = 0;
  // Whether the background service's process is alive.
  virtual bool service_is_alive() = 0;
  // One command line to the service socket, answered within `limit`.
  virtual Status service_send_line(const std::string& line, std::chrono::milliseconds limit) = 0;
  // The event written to every subscriber of the service; true when at least one took it.
  virtual bool service_broadcast(std::string_view event, const std::string& payload_json) = 0;
};

// For a process without a shell or a service: nothing is delivered, the service is never
// alive, a line to it fails with "background service relay not available yet", no subscriber
// takes an event.
class NoEventRoads : public EventRoads {
 public:
  bool deliver_to_webview(std::string_view event, const std::string& payload_json) override;
  bool service_is_alive() override;
  Status service_send_line(const std::string& line, std::chrono::milliseconds limit) override;
  bool service_broadcast(std::string_view event, const std::string& payload_json) override;
};

std::shared_ptr<EventRoads> no_event_roads();

// Never fails towards its callers; every member is safe from any thread.
class TransportEventDelivery {
 public:
  // `roads` not null; the relays to the service run on `tasks`, which outlives the delivery.
  TransportEventDelivery(std::shared_ptr<EventRoads> roads, transport_tasks::TaskRuntime& tasks);
  TransportEventDelivery(const TransportEventDelivery&) = delete;
  TransportEventDelivery& operator=(const TransportEventDelivery&) = delete;

  // One attempt at direct delivery; false without a shell or main window.
  bool deliver_to_webview(std::string_view event, const std::string& payload_json);

  void emit_reload_safe(std::string_view event, const nlohmann::json& payload);
  void emit_reload_safe_text(std::string_view event, std::string payload_json);

  // What the shell does with an event its page could not take: relayed to a live service,
  // else queued. The relay waits on the service socket on the transport blocking pool.
  void undeliverable(std::string_view event, std::string payload_json);

  void enqueue_pending(std::string_view event, std::string payload_json);
  // Moves every queued event out, oldest first.
  std::vector<PendingEvent> take_pending();

  // Called on the main thread after every finished load of the main page: the queued events,
  // in order, through `deliver` (a failed delivery is not queued again).
  void flush_pending_events(const std::function<void(const PendingEvent&)>& deliver);

  // An event that came back from the service: refused unless its name is relayable; never
  // relayed again.
  void emit_from_ipc_relay(std::string_view event, const nlohmann::json& payload);

  // To the service's subscribers, or into the queue of the latest 32.
  void forward_transport_event(std::string_view event, const nlohmann::json& payload);
  std::vector<PendingEvent> take_pending_forward();

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<PendingEvent> events;  // guarded by mutex
  };

  // Shared with the relays still in flight, which may outlive the delivery.
  const std::shared_ptr<EventRoads> roads_;
  transport_tasks::TaskRuntime& tasks_;
  Queue pending_;
  Queue forward_;
};

// "relay_event " and {"event", "payload"} as compact JSON.
std::string relay_line(std::string_view event, const std::string& payload_json);

// The names that travel through the reload-safe emit and the forwarding below.
bool is_relayable_event(std::string_view event);
// The six that go through the reload-safe emit: the only events a client may relay through
// the service.
bool is_reload_safe_event(std::string_view event);

}  // namespace corvane::transport_events
