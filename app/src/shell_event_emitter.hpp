#pragma once
// The shell's side of the event emitter: renderer and discovery events go to every web view
// of the application through the shell's global emit.

#include <memory>

#include "ipc/events.hpp"
#include "platform/shell.hpp"

namespace corvane::app {

// Sends each event with the shell's emit; a failed emit is dropped silently.
class ShellEventSink final : public events::EventSink {
 public:
  explicit ShellEventSink(platform::shell::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event_name, std::string payload_json) override;

 private:
  platform::shell::AppHandle app_;
};

// The same for what the app itself holds (its managed state): it does not keep the app alive,
// and drops the events sent once the app is gone.
class WeakShellEventSink final : public events::EventSink {
 public:
  explicit WeakShellEventSink(const platform::shell::AppHandle& app) : app_(app) {}
  void emit(std::string_view event_name, std::string payload_json) override;

 private:
  platform::shell::WeakAppHandle app_;
};

class ShellEventEmitter final : public events::CorvaneEventEmitter {
 public:
  explicit ShellEventEmitter(platform::shell::AppHandle app);

  void emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) override;
  void emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) override;
  void emit_discovery_status(const nlohmann::json& status) override;
  void emit_discovery_degraded(const nlohmann::json& degraded) override;

 private:
  events::SinkEventEmitter emitter_;
};

}  // namespace corvane::app
