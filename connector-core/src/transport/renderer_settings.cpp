#include "transport/renderer_settings.hpp"

#include "playback/queued_setnext.hpp"
#include "logging/logging.hpp"
#include "registry/renderer_list.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_settings_types.hpp"
#include "transport/transport_info_commands.hpp"
#include "proxy/listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kRendererSettingsTarget = "corvane_connector_core::commands";

namespace settings_types = state::device_settings_types;

std::uint32_t allowed_delay(std::uint32_t delay) {
  return delay == 100 || delay == 250 || delay == 500 || delay == 1000 ? delay : 0;
}

Result<std::vector<renderer::Renderer>> records(const SharedState& state, bool apply_settings) {
  std::vector<renderer::Renderer> list;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto& inner = *locked.value();
    list.reserve(inner.renderers.size());
    for (const auto& [id, record] : inner.renderers) {
      list.push_back(record);
      if (apply_settings) settings_types::apply_device_settings(list.back(), inner.device_settings);
    }
  }
  upnp::finalize_renderer_list_for_ui(list, state);
  return list;
}

}  // namespace

Result<std::vector<renderer::Renderer>> refreshed_renderer_list(const SharedState& state) {
  return records(state, true);
}

Result<std::vector<renderer::Renderer>> set_renderer_gapless_enabled(playback::PlayDiagnostics* diagnostics,
                                                                     const SharedState& state,
                                                                     std::string_view renderer_id, bool enabled,
                                                                     const play_wire::PlayWire& wire) {
  const std::string id(renderer_id);
  std::string withdraw_from;  // the control URL of a renderer whose queued track is withdrawn
  std::string name;
  const Status saved = state::change_and_persist(*state, [&](state::AppStateInner& inner) {
    const auto renderer = inner.renderers.find(id);
    if (enabled) {
      if (const auto entry = inner.device_settings.find(id); entry != inner.device_settings.end()) {
        entry->second.gapless_enabled = true;
        settings_types::prune_default_device_settings(inner.device_settings, id);
      }
      if (renderer != inner.renderers.end()) {
        renderer->second.gapless_enabled = true;
        CORVANE_LOG_INFO(kRendererSettingsTarget, "Enabled gapless playback for {} ({})", id, renderer->second.name);
      }
    } else {
      inner.device_settings[id].gapless_enabled = false;
      if (renderer != inner.renderers.end()) {
        renderer->second.gapless_enabled = false;
        if (renderer->second.avt_supports_set_next && !renderer->second.control_url.empty()) {
          withdraw_from = renderer->second.control_url;
          name = renderer->second.name;
        }
        setnext_boundary::clear_queued_fields(renderer->second);
        CORVANE_LOG_INFO(kRendererSettingsTarget, "Disabled gapless playback for {} ({})", id, renderer->second.name);
      }
    }
    return state::PersistedChange{.device_settings = true};
  });
  if (!saved) return saved.error();
  if (!withdraw_from.empty()) {
    if (auto cleared = send_empty_set_next(wire, diagnostics, proxy::runtime_of(*state), withdraw_from, name); !cleared) {
      CORVANE_LOG_WARN(kRendererSettingsTarget, "[gapless] could not withdraw the queued track from {}: {}", id,
                       cleared.error().message);
    }
  }
  return refreshed_renderer_list(state);
}

Result<std::vector<renderer::Renderer>> set_renderer_resync_delay(const SharedState& state,
                                                                  std::string_view renderer_id,
                                                                  std::uint32_t delay_ms) {
  const std::string id(renderer_id);
  const std::uint32_t delay = allowed_delay(delay_ms);
  const Status saved = state::change_and_persist(*state, [&](state::AppStateInner& inner) {
    const auto renderer = inner.renderers.find(id);
    if (delay != 0) {
      inner.device_settings[id].resync_delay_ms = delay;
      if (renderer != inner.renderers.end()) {
        renderer->second.resync_delay_ms = delay;
        CORVANE_LOG_INFO(kRendererSettingsTarget, "Set resync delay for {} ({}) \u2192 {}ms", id, renderer->second.name, delay);
      }
    } else {
      if (const auto entry = inner.device_settings.find(id); entry != inner.device_settings.end()) {
        entry->second.resync_delay_ms = 0;
        settings_types::prune_default_device_settings(inner.device_settings, id);
      }
      if (renderer != inner.renderers.end()) renderer->second.resync_delay_ms = 0;
      CORVANE_LOG_INFO(kRendererSettingsTarget, "Cleared resync delay for {}", id);
    }
    return state::PersistedChange{.device_settings = true};
  });
  if (!saved) return saved.error();
  return refreshed_renderer_list(state);
}

Result<std::vector<renderer::Renderer>> rename_renderer(const SharedState& state, std::string_view renderer_id,
                                                        std::string_view custom_name) {
  const std::string id(renderer_id);
  const Status saved = state::change_and_persist(*state, [&](state::AppStateInner& inner) {
    const auto renderer = inner.renderers.find(id);
    if (!custom_name.empty()) {
      inner.custom_names[id] = std::string(custom_name);
      if (renderer != inner.renderers.end()) {
        renderer->second.custom_name = std::string(custom_name);
        CORVANE_LOG_INFO(kRendererSettingsTarget, "Renamed {} \u2192 '{}'", id, custom_name);
      }
    } else {
      inner.custom_names.erase(id);
      if (renderer != inner.renderers.end()) {
        renderer->second.custom_name.reset();
        CORVANE_LOG_INFO(kRendererSettingsTarget, "Cleared custom name for {}", id);
      }
    }
    return state::PersistedChange{.custom_names = true};
  });
  if (!saved) return saved.error();
  return records(state, false);
}

}  // namespace corvane::commands
