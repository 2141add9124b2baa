#include "transport/transport_event_delivery.hpp"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logging/logging.hpp"
#include "transport/transport_shared.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::transport_events {
namespace {

constexpr std::string_view kTransportEventDeliveryTarget = "corvane_connector_core::transport_events";
constexpr std::chrono::seconds kRelayLimit{2};

constexpr std::array<std::string_view, 9> kRelayableEvents = {
    "transport-state-changed",       "renderer-track-ended", "boundary-auto-resume-failed",
    "exclusive-playback-started",    "exclusive-playback-start-failed", "renderer-position-changed",
    "renderers-updated",             "session_expired",       "auth:health"};

void push_bounded(std::mutex& mutex, std::deque<PendingEvent>& events, PendingEvent event) {
  std::lock_guard lock(mutex);
  if (events.size() >= kPendingCapacity) events.pop_front();
  events.push_back(std::move(event));
}

std::vector<PendingEvent> drain(std::mutex& mutex, std::deque<PendingEvent>& events) {
  std::lock_guard lock(mutex);
  std::vector<PendingEvent> taken(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  events.clear();
  return taken;
}

std::string compact(const nlohmann::json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void relay_to_service(transport_tasks::TaskRuntime& tasks, std::shared_ptr<EventRoads> roads, std::string event,
                      std::string payload_json) {
  // The relay waits up to 2 s on the service socket: never on the emitter's thread. It holds
  // the roads itself, so a delivery that goes meanwhile leaves it nothing dangling.
  tasks.spawn_blocking("transport-event-relay", [roads = std::move(roads), event = std::move(event),
                                                 payload_json = std::move(payload_json)] {
    const Status sent = roads->service_send_line(relay_line(event, payload_json), kRelayLimit);
    if (!sent) {
      CORVANE_LOG_WARN(kTransportEventDeliveryTarget, "[TransportEvent] daemon IPC relay failed for {}: {}", event, sent.error().message);
    }
  });
}

}  // namespace

bool NoEventRoads::deliver_to_webview(std::string_view, const std::string&) { return false; }
bool NoEventRoads::service_is_alive() { return false; }
Status NoEventRoads::service_send_line(const std::string&, std::chrono::milliseconds) {
  return fail(std::string(transport::kServiceUnavailable));
}
bool NoEventRoads::service_broadcast(std::string_view, const std::string&) { return false; }

std::shared_ptr<EventRoads> no_event_roads() { return std::make_shared<NoEventRoads>(); }

TransportEventDelivery::TransportEventDelivery(std::shared_ptr<EventRoads> roads, transport_tasks::TaskRuntime& tasks)
    : roads_(std::move(roads)), tasks_(tasks) {}

bool TransportEventDelivery::deliver_to_webview(std::string_view event, const std::string& payload_json) {
  return roads_->deliver_to_webview(event, payload_json);
}

void TransportEventDelivery::emit_reload_safe(std::string_view event, const nlohmann::json& payload) {
  emit_reload_safe_text(event, compact(payload));
}

void TransportEventDelivery::emit_reload_safe_text(std::string_view event, std::string payload_json) {
  if (deliver_to_webview(event, payload_json)) return;
  undeliverable(event, std::move(payload_json));
}

void TransportEventDelivery::undeliverable(std::string_view event, std::string payload_json) {
  if (roads_->service_is_alive()) {
    CORVANE_LOG_INFO(kTransportEventDeliveryTarget, "[TransportEvent] WebView delivery failed for {} \u2014 relaying via daemon IPC", event);
    relay_to_service(tasks_, roads_, std::string(event), std::move(payload_json));
    return;
  }
  enqueue_pending(event, std::move(payload_json));
}

void TransportEventDelivery::enqueue_pending(std::string_view event, std::string payload_json) {
  push_bounded(pending_.mutex, pending_.events, PendingEvent{std::string(event), std::move(payload_json)});
}

std::vector<PendingEvent> TransportEventDelivery::take_pending() { return drain(pending_.mutex, pending_.events); }

void TransportEventDelivery::flush_pending_events(const std::function<void(const PendingEvent&)>& deliver) {
  const std::vector<PendingEvent> taken = take_pending();
  if (taken.empty()) return;
  CORVANE_LOG_INFO(kTransportEventDeliveryTarget, "[TransportEvent] flushing {} pending transport event(s) after page load", taken.size());
  for (const auto& event : taken) deliver(event);
}

void TransportEventDelivery::emit_from_ipc_relay(std::string_view event, const nlohmann::json& payload) {
  if (!is_relayable_event(event)) {
    CORVANE_LOG_WARN(kTransportEventDeliveryTarget, "[TransportEvent] relayed event refused: {}", event);
    return;
  }
  std::string payload_json = compact(payload);
  if (deliver_to_webview(event, payload_json)) return;
  enqueue_pending(event, std::move(payload_json));
}

void TransportEventDelivery::forward_transport_event(std::string_view event, const nlohmann::json& payload) {
  std::string payload_json = compact(payload);
  if (roads_->service_broadcast(event, payload_json)) return;
  push_bounded(forward_.mutex, forward_.events, PendingEvent{std::string(event), std::move(payload_json)});
}

std::vector<PendingEvent> TransportEventDelivery::take_pending_forward() {
  return drain(forward_.mutex, forward_.events);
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

}  // namespace corvane::transport_events
