#pragma once
// Renderer and discovery events pushed to the web view. Core code talks to the interface
// so that it never depends on the desktop shell; any thread may call it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/renderer.hpp"

namespace corvane::events {

class CorvaneEventEmitter {
 public:
  virtual ~CorvaneEventEmitter() = default;

  // "renderers-updated": the renderers as a JSON array, in list order.
  virtual void emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) = 0;
  // "volume-changed": {"rendererId", "volume"} in that order.
  virtual void emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) = 0;
  // "discovery-status": the value as given.
  virtual void emit_discovery_status(const nlohmann::json& status) = 0;
  // "corvane://discovery-degraded": the value as given.
  virtual void emit_discovery_degraded(const nlohmann::json& degraded) = 0;
};

// Where events end up: the shell's global emit to every web view, or a recorder in tests.
// The payload is the event's JSON body as text. Must be callable from any thread and must
// not wait for the web view.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event_name, std::string payload_json) = 0;
};

// The one place that turns each operation into its event name and body. An event whose
// body cannot be built or delivered is dropped silently.
class SinkEventEmitter final : public CorvaneEventEmitter {
 public:
  explicit SinkEventEmitter(std::shared_ptr<EventSink> sink);

  void emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) override;
  void emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) override;
  void emit_discovery_status(const nlohmann::json& status) override;
  void emit_discovery_degraded(const nlohmann::json& degraded) override;

 private:
  std::shared_ptr<EventSink> sink_;
};

struct RecordedEvent {
  std::string name;
  std::string payload_json;
};

// Keeps every event it is given, in order; for tests of code that emits.
class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view event_name, std::string payload_json) override;
  std::vector<RecordedEvent> events() const;

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<RecordedEvent> events_;
};

// An emitter whose events are kept in memory, for tests of code that emits.
class RecordingEventEmitter final : public CorvaneEventEmitter {
 public:
  RecordingEventEmitter();

  void emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) override;
  void emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) override;
  void emit_discovery_status(const nlohmann::json& status) override;
  void emit_discovery_degraded(const nlohmann::json& degraded) override;

  std::vector<RecordedEvent> events() const { return sink_->events(); }

 private:
  std::shared_ptr<RecordingEventSink> sink_;
  SinkEventEmitter emitter_;
};

}  // namespace corvane::events
