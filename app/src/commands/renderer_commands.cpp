#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "commands/command_bodies.hpp"
#include "state/device_settings_types.hpp"
#include "registry/renderer_list.hpp"

namespace corvane::app::commands {

void get_renderers(CommandInvocation& invocation) {
  if (!invocation.context.state) return invocation.answer.resolve(nlohmann::json::array());
  std::vector<renderer::Renderer> list;
  {
    auto locked = invocation.context.state->lock();
    if (!locked) return invocation.answer.reject(locked.error().message);
    const auto& inner = *locked.value();
    list.reserve(inner.renderers.size());
    for (const auto& [id, record] : inner.renderers) {
      list.push_back(record);
      state::device_settings_types::apply_device_settings(list.back(), inner.device_settings);
    }
  }
  upnp::finalize_renderer_list_for_ui(list, invocation.context.state);
  invocation.answer.resolve(nlohmann::json::parse(renderer::to_json_text(list)));
}

}  // namespace corvane::app::commands
