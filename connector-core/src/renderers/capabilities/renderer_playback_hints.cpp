#include "renderers/capabilities/renderer_playback_hints.hpp"

#include "common/ascii.hpp"

namespace corvane::renderer_capabilities::renderer_playback_hints {
namespace {

using ascii::lower;

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

}  // namespace

bool renderer_skips_volume_poll(std::string_view /*id*/, std::string_view name, std::string_view manufacturer) {
  return contains(lower(name), "lyngdorf") || contains(lower(manufacturer), "lyngdorf");
}

bool renderer_skips_transport_info_poll(std::string_view id, std::string_view transport_type) {
  const auto lowered_id = lower(id);
  if (lowered_id.starts_with("bluesound-") || lowered_id.starts_with("raat-")) return true;
  const auto type = lower(transport_type);
  return type == "raat" || type == "quentra" || type == "openhome" || type == "bluesound";
}

}  // namespace corvane::renderer_capabilities::renderer_playback_hints
