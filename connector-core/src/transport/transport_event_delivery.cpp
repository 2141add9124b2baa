#include "transport/transport_event_delivery.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logging/logging.hpp"
#include "transport/transport_neighbours.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::transport_events {
namespace {

constexpr std::string_view kTransportEventDeliveryTarget = "corvane_connector_core::transport_events";
constexpr std::chrono::seconds kRelayLimit{2};

constexpr std::array<std::string_view, 9> kRelayableEvents = {
    "transport-state-changed",       "renderer-track-ended", "boundary-auto-resume-failed",
    "exclusive-playback-started",    "exclusive-playback-start-failed", "renderer-position-changed",
    "renderers-updated",             "session_expired",       "auth:health"};

struct Queue {
  std::mutex mutex;
  std::deque<PendingEvent> events;  // guarded by mutex
};

Queue& pending_queue() {
  static Queue queue;
  return queue;
}

Queue& forward_queue() {
  static Queue queue;
  return queue;
}

struct Delivery {
  std::mutex mutex;
  WebviewDelivery deliver;  // guarded by mutex
};

Delivery& delivery() {
  static Delivery slot;
  return slot;
}

void push_bounded(Queue& queue, PendingEvent event) {
  std::lock_guard lock(queue.mutex);
  if (queue.events.size() >= kPendingCapacity) queue.events.pop_front();
  queue.events.push_back(std::move(event));
}

std::vector<PendingEvent> drain(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  std::vector<PendingEvent> taken(std::make_move_iterator(queue.events.begin()),
                                  std::make_move_iterator(queue.events.end()));
  queue.events.clear();
  return taken;
}

std::string compact(const nlohmann::json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void relay_to_service(std::string event, std::string payload_json) {
  // The relay waits up to 2 s on the service socket: never on the emitter's thread.
  transport_tasks::spawn_blocking("transport-event-relay", [event = std::move(event),
                                                            payload_json = std::move(payload_json)] {
    const Status sent = transport_neighbours::service_send_line(relay_line(event, payload_json), kRelayLimit);
    if (!sent) {
      CORVANE_LOG_WARN(kTransportEventDeliveryTarget, "[TransportEvent] daemon IPC relay failed for {}: {}", event, sent.error().message);
    }
  });
}

}  // namespace

void install_webview_delivery(WebviewDelivery deliver) {
  auto& slot = delivery();
  std::lock_guard lock(slot.mutex);
  slot.deliver = std::move(deliver);
}

bool deliver_to_webview(std::string_view event, const std::string& payload_json) {
  WebviewDelivery deliver;
  {
    auto& slot = delivery();
    std::lock_guard lock(slot.mutex);
    deliver = slot.deliver;
  }
  return deliver && deliver(event, payload_json);
}

void emit_reload_safe(std::string_view event, const nlohmann::json& payload) {
  emit_reload_safe_text(event, compact(payload));
}

void emit_reload_safe_text(std::string_view event, std::string payload_json) {
  if (deliver_to_webview(event, payload_json)) return;
  undeliverable(event, std::move(payload_json));
}

void undeliverable(std::string_view event, std::string payload_json) {
  if (transport_neighbours::service_is_alive()) {
    CORVANE_LOG_INFO(kTransportEventDeliveryTarget, "[TransportEvent] WebView delivery failed for {} \u2014 relaying via daemon IPC", event);
    relay_to_service(std::string(event), std::move(payload_json));
    return;
  }
  enqueue_pending(event, std::move(payload_json));
}

void enqueue_pending(std::string_view event, std::string payload_json) {
  push_bounded(pending_queue(), PendingEvent{std::string(event), std::move(payload_json)});
}

std::vector<PendingEvent> take_pending() { return drain(pending_queue()); }

void flush_pending_events(const std::function<void(const PendingEvent&)>& deliver) {
  const std::vector<PendingEvent> taken = take_pending();
  if (taken.empty()) return;
  CORVANE_LOG_INFO(kTransportEventDeliveryTarget, "[TransportEvent] flushing {} pending transport event(s) after page load", taken.size());
  for (const auto& event : taken) deliver(event);
}

std::string relay_line(std::string_view event, const std::string& payload_json) {
  auto payload = json::parse_strict(payload_json);
  nlohmann::json line = nlohmann::json::object();
  line["event"] = std::string(event);
  line["payload"] = payload ? std::move(*payload) : nlohmann::json();
  return "relay_event " + compact(line);
}

bool is_relayable_event(std::string_view event) {
  for (const auto name : kRelayableEvents) {
    if (name == event) return true;
  }
  return false;
}

bool is_reload_safe_event(std::string_view event) {
  // The first six names: the rest are forwarded by the service itself, never relayed to it.
  for (std::size_t i = 0; i < 6; ++i) {
    if (kRelayableEvents[i] == event) return true;
  }
  return false;
}

void emit_from_ipc_relay(std::string_view event, const nlohmann::json& payload) {
  if (!is_relayable_event(event)) {
    CORVANE_LOG_WARN(kTransportEventDeliveryTarget, "[TransportEvent] relayed event refused: {}", event);
    return;
  }
  std::string payload_json = compact(payload);
  if (deliver_to_webview(event, payload_json)) return;
  enqueue_pending(event, std::move(payload_json));
}

}  // namespace corvane::transport_events

namespace corvane::transport_event_forward {

void forward_transport_event(std::string_view event, const nlohmann::json& payload) {
  std::string payload_json = transport_events::compact(payload);
  if (transport_neighbours::service_broadcast(event, payload_json)) return;
  transport_events::push_bounded(transport_events::forward_queue(),
                                 transport_events::PendingEvent{std::string(event), std::move(payload_json)});
}

std::vector<transport_events::PendingEvent> take_pending_forward() {
  return transport_events::drain(transport_events::forward_queue());
}

}  // namespace corvane::transport_event_forward
