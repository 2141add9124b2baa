#include "model/renderer.hpp"

#include <nlohmann/json.hpp>

namespace corvane::renderer {

nlohmann::ordered_json to_json(const Renderer& r) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  const auto put_if_present = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  const auto put_if_not_empty = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };

  out["id"] = r.id;
  out["name"] = r.name;
  out["location"] = r.location;
  out["control_url"] = r.control_url;
  out["volume_url"] = r.volume_url;
  out["cm_url"] = r.cm_url;
  out["ip"] = r.ip;
  out["model"] = r.model;
  out["manufacturer"] = r.manufacturer;
  out["transport_type"] = r.transport_type;
  out["openhome_playlist_url"] = r.openhome_playlist_url;
  if (r.oh_services) out["oh_services"] = oh_detect::to_json(*r.oh_services);
  put_if_not_empty("oh_playlist_detected", r.oh_playlist_detected);
  put_if_present("quentra_ipc_port", r.quentra_ipc_port);
  put_if_present("raat_port", r.raat_port);
  out["raat_probed"] = r.raat_probed;
  out["is_roon_ready"] = r.is_roon_ready;
  out["uses_stop_for_pause"] = r.uses_stop_for_pause;
  out["sink_protocols"] = r.sink_protocols;
  out["caps"] = r.caps ? renderer_capabilities::to_json(*r.caps) : ordered_json(nullptr);
  out["can_play"] = r.can_play;
  out["fixed_volume"] = r.fixed_volume;
  out["icon_url"] = r.icon_url;
  put_if_present("custom_name", r.custom_name);
  put_if_not_empty("audio_device_id", r.audio_device_id);
  out["resync_delay_ms"] = r.resync_delay_ms;
  out["gapless_enabled"] = r.gapless_enabled;
  out["avt_supports_set_next"] = r.avt_supports_set_next;
  if (r.network_dsd_rung) {
    out["network_dsd_rung"] =
        std::string(renderer_capabilities::network_dsd_ladder::rung_text(*r.network_dsd_rung));
  }
  put_if_present("intelligence_match", r.intelligence_match);
  put_if_present("intelligence_transport", r.intelligence_transport);
  out["discovery_unstable"] = r.discovery_unstable;
  put_if_present("discovery_failure_kind", r.discovery_failure_kind);
  put_if_present("discovery_hint", r.discovery_hint);
  out["picker_selectable"] = r.picker_selectable;
  put_if_present("picker_disabled_reason", r.picker_disabled_reason);
  return out;
}

std::string to_json_text(const Renderer& renderer) {
  return to_json(renderer).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const std::vector<Renderer>& renderers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Renderer& renderer : renderers) list.push_back(to_json(renderer));
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::renderer
