#include "upnp/dual_stack_openhome.hpp"

#include <initializer_list>

#include "common/ascii.hpp"
#include "logging/logging.hpp"

namespace corvane::discovery_logic::dual_stack_openhome {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::discovery_logic::dual_stack_openhome";

bool contains_any(const std::string& text, std::initializer_list<std::string_view> tokens) {
  for (const auto token : tokens) {
    if (text.find(token) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_linn_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  const auto maker = ascii::lower(manufacturer), model_text = ascii::lower(model), name_text = ascii::lower(name);
  if (contains_any(maker, {"linn"}) || contains_any(model_text, {"linn", "dsm"}) ||
      contains_any(name_text, {"linn", "dsm"})) {
    return true;
  }
  return contains_any(name_text, {"selekt", "akurate", "ds akurate", "ds majik"});
}

bool is_auralic_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  for (const auto text : {manufacturer, model, name}) {
    if (contains_any(ascii::lower(text), {"auralic", "aries", "altair", "femto"})) return true;
  }
  return false;
}

bool is_volumio_renderer(std::string_view manufacturer, std::string_view model, std::string_view name) {
  const auto maker = ascii::lower(manufacturer), model_text = ascii::lower(model), name_text = ascii::lower(name);
  return contains_any(maker, {"volumio", "moode"}) || contains_any(model_text, {"volumio", "moode"}) ||
         contains_any(name_text, {"volumio"});
}

std::string select_dual_stack_transport(bool has_avtransport, bool has_openhome_playlist,
                                        std::string_view manufacturer, std::string_view model,
                                        std::string_view friendly_name) {
  if (!has_openhome_playlist) return "upnp";
  if (is_linn_renderer(manufacturer, model, friendly_name)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=openhome reason={}", friendly_name,
                     "linn_dual_stack");
    return "openhome";
  }
  if (is_auralic_renderer(manufacturer, model, friendly_name)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=openhome reason={}", friendly_name,
                     "auralic_dual_stack");
    return "openhome";
  }
  if (!has_avtransport) return "openhome";
  if (is_volumio_renderer(manufacturer, model, friendly_name)) {
    CORVANE_LOG_INFO(kTarget, "[upnp] transport_preference device='{}' choice=upnp_av reason=volumio_dual_stack",
                     friendly_name);
  }
  return "upnp";
}

}  // namespace corvane::discovery_logic::dual_stack_openhome
