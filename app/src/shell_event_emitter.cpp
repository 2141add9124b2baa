#include "shell_event_emitter.hpp"

namespace corvane::app {

void ShellEventSink::emit(std::string_view event_name, std::string payload_json) {
  (void)app_.emit(event_name, payload_json);
}

void WeakShellEventSink::emit(std::string_view event_name, std::string payload_json) {
  if (const auto app = app_.lock()) (void)app->emit(event_name, payload_json);
}

ShellEventEmitter::ShellEventEmitter(platform::shell::AppHandle app)
    : emitter_(std::make_shared<ShellEventSink>(std::move(app))) {}

void ShellEventEmitter::emit_renderers_updated(const std::vector<renderer::Renderer>& renderers) {
  emitter_.emit_renderers_updated(renderers);
}

void ShellEventEmitter::emit_volume_changed(std::string_view renderer_id, std::uint8_t volume) {
  emitter_.emit_volume_changed(renderer_id, volume);
}

void ShellEventEmitter::emit_discovery_status(const nlohmann::json& status) {
  emitter_.emit_discovery_status(status);
}

void ShellEventEmitter::emit_discovery_degraded(const nlohmann::json& degraded) {
  emitter_.emit_discovery_degraded(degraded);
}

}  // namespace corvane::app
