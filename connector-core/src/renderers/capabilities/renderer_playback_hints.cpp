#include "renderers/capabilities/renderer_playback_hints.hpp"

#include "common/ascii.hpp"

namespace corvane::renderer_capabilities::renderer_playback_hints {
namespace {

using ascii::lower;

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

bool contains_any(std::string_view text, const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    if (contains(text, token)) return true;
  }
  return false;
}

}  // namespace

bool is_limited_renderer_name(std::string_view name, std::string_view manufacturer, std::string_view id) {
  const auto lowered_name = lower(name);
  return contains(lowered_name, "sonos") || contains(lowered_name, "rincon") || contains(lower(manufacturer), "sonos") ||
         contains(id, "RINCON");
}

bool renderer_skips_volume_poll(std::string_view /*id*/, std::string_view name, std::string_view manufacturer) {
  return contains(lower(name), "lyngdorf") || contains(lower(manufacturer), "lyngdorf");
}

const StopBeforeSetTokens& default_stop_before_set_tokens() {
  // The maker's own players and the streaming module they are built on.
  static const StopBeforeSetTokens tokens{
      .manufacturer = {"quentra", "quen tra", "libre wireless"},
      .model = {"quentra", "q-bridge", "qdac"},
      .name = {"quentra dac", "quentra one", "qdac", "quentra transport", "libresync", "libre sync"},
      .id = {"quentra-transport"},
  };
  return tokens;
}

bool renderer_needs_stop_before_set(std::string_view name, std::string_view manufacturer, std::string_view model,
                                    std::string_view id, const StopBeforeSetTokens& tokens) {
  return contains_any(lower(manufacturer), tokens.manufacturer) || contains_any(lower(model), tokens.model) ||
         contains_any(lower(name), tokens.name) || contains_any(lower(id), tokens.id);
}

bool renderer_skips_transport_info_poll(std::string_view id, std::string_view transport_type) {
  const auto lowered_id = lower(id);
  if (lowered_id.starts_with("bluesound-") || lowered_id.starts_with("raat-")) return true;
  const auto type = lower(transport_type);
  return type == "raat" || type == "quentra" || type == "openhome" || type == "bluesound";
}

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
