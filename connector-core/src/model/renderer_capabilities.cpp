#include "model/renderer_capabilities.hpp"

#include <nlohmann/json.hpp>

namespace corvane::renderer_capabilities {
namespace {

template <typename T>
nlohmann::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::ordered_json to_json(const RendererCapability& capability) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["raw"] = capability.raw;
  out["protocol"] = capability.protocol;
  out["network"] = capability.network;
  out["mime"] = capability.mime;
  out["dlna_pn"] = optional_value(capability.dlna_pn);
  out["dlna_flags"] = optional_value(capability.dlna_flags);
  out["rate"] = optional_value(capability.rate);
  out["channels"] = optional_value(capability.channels);
  out["bits_per_sample"] = optional_value(capability.bits_per_sample);
  return out;
}

nlohmann::ordered_json to_json(const RendererCapabilities& capabilities) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const RendererCapability& entry : capabilities.entries) entries.push_back(to_json(entry));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["entries"] = std::move(entries);
  out["mime_types"] = capabilities.mime_types;
  out["dlna_profiles"] = capabilities.dlna_profiles;
  out["advertises_native_dsd"] = capabilities.advertises_native_dsd;
  return out;
}

}  // namespace corvane::renderer_capabilities
