#pragma once
// Transport events that survive a reload of the web view. Each event reaches the page by one
// road only, the shell's emit, and only while the main page has finished loading; otherwise it
// goes to the background service when that runs, else into a queue of the latest 32 events
// that the next finished page load replays in order. Relayed events coming back from the
// service are accepted only under the names that travel this way.
//
// The other direction, shared with the service: events for the service's subscribers, kept
// (the latest 32) while nobody subscribes.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::transport_events {

inline constexpr std::size_t kPendingCapacity = 32;

struct PendingEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const PendingEvent&) const = default;
};

// The shell's side, installed by the application. `deliver` answers false when the main
// window is missing; once it has answered true the event is the shell's: a page that is not
// ready when the event reaches it hands the event to `undeliverable`.
using WebviewDelivery = std::function<bool(std::string_view event, const std::string& payload_json)>;
void install_webview_delivery(WebviewDelivery delivery);

// One attempt at direct delivery; false without a shell or main window.
bool deliver_to_webview(std::string_view event, const std::string& payload_json);

// Never fails towards the caller; safe from any thread.
void emit_reload_safe(std::string_view event, const nlohmann::json& payload);
void emit_reload_safe_text(std::string_view event, std::string payload_json);

// What the shell does with an event its page could not take: relayed to a live service, else
// queued.
void undeliverable(std::string_view event, std::string payload_json);

void enqueue_pending(std::string_view event, std::string payload_json);
// Moves every queued event out, oldest first.
std::vector<PendingEvent> take_pending();

// Called on the main thread after every finished load of the main page: the queued events, in
// order, through `deliver` (a failed delivery is not queued again).
void flush_pending_events(const std::function<void(const PendingEvent&)>& deliver);

// "relay_event " and {"event", "payload"} as compact JSON.
std::string relay_line(std::string_view event, const std::string& payload_json);

// The names that travel through the reload-safe emit and the forwarding below.
bool is_relayable_event(std::string_view event);
// The six that go through the reload-safe emit: the only events a client may relay through
// the service.
bool is_reload_safe_event(std::string_view event);

// An event that came back from the service: refused unless its name is relayable; never
// relayed again.
void emit_from_ipc_relay(std::string_view event, const nlohmann::json& payload);

}  // namespace corvane::transport_events

namespace corvane::transport_event_forward {

// To the service's subscribers, or into the queue of the latest 32.
void forward_transport_event(std::string_view event, const nlohmann::json& payload);
std::vector<transport_events::PendingEvent> take_pending_forward();

}  // namespace corvane::transport_event_forward
