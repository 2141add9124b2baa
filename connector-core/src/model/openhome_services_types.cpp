#include "model/openhome_services_types.hpp"

#include <nlohmann/json.hpp>

namespace corvane::oh_detect {

nlohmann::ordered_json to_json(const OpenHomeServiceEndpoint& endpoint) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["service_type"] = endpoint.service_type;
  out["control_url"] = endpoint.control_url;
  out["event_sub_url"] = endpoint.event_sub_url;
  return out;
}

nlohmann::ordered_json to_json(const OpenHomeServicesDetected& services) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto add = [&out](const char* key, const std::optional<OpenHomeServiceEndpoint>& slot) {
    if (slot) out[key] = to_json(*slot);
  };
  add("playlist", services.playlist);
  add("product", services.product);
  add("volume", services.volume);
  add("info", services.info);
  add("time", services.time);
  add("transport", services.transport);
  return out;
}

}  // namespace corvane::oh_detect
