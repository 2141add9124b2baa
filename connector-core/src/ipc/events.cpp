#include "ipc/events.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::events {
namespace {

// Texts from the network may carry invalid UTF-8; such bytes become U+FFFD rather than
// costing the web view the whole event.
template <typename Json>
std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

SinkEventEmitter::SinkEventEmitter(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

void SinkEventEmitter::emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) {
  try {
    sink_->emit("renderers-updated", renderer::to_json_text(renderers));
  } catch (...) {
  }
}

void SinkEventEmitter::emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) {
  try {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["rendererId"] = std::string(renderer_id);
    body["volume"] = static_cast<unsigned>(volume);
    sink_->emit("volume-changed", to_text(body));
  } catch (...) {
  }
}

void SinkEventEmitter::emit_discovery_status(const nlohmann::json& status) {
  try {
    sink_->emit("discovery-status", to_text(status));
  } catch (...) {
  }
}

void SinkEventEmitter::emit_discovery_degraded(const nlohmann::json& degraded) {
  try {
    sink_->emit("corvane://discovery-degraded", to_text(degraded));
  } catch (...) {
  }
}

void RecordingEventSink::emit(std::string_view event_name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{std::string(event_name), std::move(payload_json)});
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

RecordingEventEmitter::RecordingEventEmitter()
    : sink_(std::make_shared<RecordingEventSink>()), emitter_(sink_) {}

void RecordingEventEmitter::emit_renderers_updated(
    const std::vector<renderer::Renderer>& renderers) {
  emitter_.emit_renderers_updated(renderers);
}

void RecordingEventEmitter::emit_volume_changed(std::string_view renderer_id,
                                                std::uint8_t volume) {
  emitter_.emit_volume_changed(renderer_id, volume);
}

void RecordingEventEmitter::emit_discovery_status(const nlohmann::json& status) {
  emitter_.emit_discovery_status(status);
}

void RecordingEventEmitter::emit_discovery_degraded(const nlohmann::json& degraded) {
  emitter_.emit_discovery_degraded(degraded);
}

}  // namespace corvane::events
