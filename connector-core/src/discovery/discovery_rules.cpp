#include "discovery/discovery_rules.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "model/device_profile_table.hpp"
#include "model/renderer_profile.hpp"
#include "model/transport_kind.hpp"
#include "upnp/openhome_services.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::discovery_logic {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Matched again whenever a record's maker, model, name or id is set here.
void rematch_device_profile(renderer::Renderer& record) {
  record.profile = device_profile::match_device_profile(
      {.manufacturer = record.manufacturer, .model = record.model, .name = record.name, .id = record.id});
}

}  // namespace

renderer::Renderer build_sood_renderer(raat_code_signing::CodeSigningRecords& signing, std::string_view id,
                                       std::string_view ip, std::string_view name,
                                       std::string_view model, std::string_view manufacturer,
                                       std::optional<std::uint16_t> raat_port,
                                       std::optional<std::string> custom_name, bool is_roon_ready,
                                       bool can_play, const SoodProperties& properties) {
  renderer::Renderer record;
  record.id = std::string(id);
  record.ip = std::string(ip);
  record.name = std::string(name);
  record.model = std::string(model);
  record.manufacturer = std::string(manufacturer);
  record.custom_name = std::move(custom_name);
  corvane::renderer::set_transport_type(record, "raat");
  record.raat_port = raat_port;
  record.raat_probed = raat_port.has_value();
  record.is_roon_ready = is_roon_ready;
  record.can_play = can_play;
  rematch_device_profile(record);
  using device_profile::DeviceFlag;
  record.fixed_volume = record.profile.has(DeviceFlag::fixed_volume_streamer_by_name) ||
                        record.profile.has(DeviceFlag::fixed_volume_streamer_by_model);
  raat_code_signing::apply_sood_identity(signing, record, properties);
  return record;
}

bool renderer_is_quentra(std::string_view name, std::string_view model, std::string_view manufacturer) {
  return device_profile::match_device_profile(
             {.manufacturer = manufacturer, .model = model, .name = name, .id = {}})
      .has(device_profile::DeviceFlag::is_quentra);
}

bool sood_renderer_is_roon_ready(std::string_view name, std::string_view model,
                                 std::string_view manufacturer, const SoodProperties& properties) {
  const auto profile =
      device_profile::match_device_profile({.manufacturer = manufacturer, .model = model, .name = name, .id = {}});
  if (profile.has(device_profile::DeviceFlag::is_quentra) || profile.has(device_profile::DeviceFlag::names_roon_ready)) {
    return true;
  }
  std::string joined;
  for (const auto& [key, value] : properties) {
    if (!joined.empty()) joined += ' ';
    joined += ascii::lower(value);
  }
  return contains(joined, "roonready") || contains(joined, "roon_ready");
}

std::optional<std::string> decide_ssdp_register(const RendererMap& renderers, const renderer::Renderer& candidate) {
  for (const auto& [key, record] : renderers) {
    if (record.ip == candidate.ip && key.size() >= 5 && key.starts_with("raat-")) return key;
  }
  return std::nullopt;
}

void upgrade_sood_with_ssdp(renderer::Renderer& sood, const renderer::Renderer& candidate) {
  if (sood.location.empty() && is_synthetic_avtransport_url(sood.control_url, sood.ip)) {
    sood.control_url.clear();
    sood.can_play = false;
  }
  oh_detect::merge_openhome_detection(sood, candidate);
  if (sood.control_url.empty() || control_url_host_matches_ip(candidate.control_url, sood.ip)) {
    apply_descriptor_control_urls(sood, candidate);
  }
  if (sood.name.empty() || sood.name.starts_with("raat-")) sood.name = candidate.name;
  if (sood.model.empty()) sood.model = candidate.model;
  if (sood.manufacturer.empty()) sood.manufacturer = candidate.manufacturer;
  rematch_device_profile(sood);
  if (sood.icon_url.empty() && !candidate.icon_url.empty()) sood.icon_url = candidate.icon_url;
  sood.uses_stop_for_pause = candidate.uses_stop_for_pause;
  if (candidate.raat_port && !sood.raat_port) sood.raat_port = candidate.raat_port;
  sood.is_roon_ready = sood.is_roon_ready || candidate.is_roon_ready;
  if (!sood.profile.has(device_profile::DeviceFlag::is_quentra) &&
      (corvane::renderer::named_transport_kind(sood.transport_type) == corvane::renderer::TransportKind::upnp ||
       corvane::renderer::named_transport_kind(sood.transport_type) == corvane::renderer::TransportKind::openhome)) {
    sood.is_roon_ready = false;
  }
}

std::string rekey_sood_renderer_to_upnp(RendererMap& renderers, std::string_view sood_id, std::string_view upnp_id) {
  if (sood_id.empty() || upnp_id.empty() || sood_id == upnp_id) return std::string(sood_id);
  if (!sood_id.starts_with("raat-")) return std::string(sood_id);
  auto node = renderers.extract(std::string(sood_id));
  if (node.empty()) return std::string(upnp_id);
  renderer::Renderer record = std::move(node.mapped());
  record.id = std::string(upnp_id);
  rematch_device_profile(record);
  renderers.insert_or_assign(std::string(upnp_id), std::move(record));
  return std::string(upnp_id);
}

bool apply_descriptor_control_urls(renderer::Renderer& target, const renderer::Renderer& description) {
  if (!target.ip.empty() && description.ip != target.ip) return false;
  bool taken = false;
  const auto hosted_on_target = [&](const std::string& url) {
    return !url.empty() && control_url_host_matches_ip(url, target.ip);
  };
  if (!description.location.empty()) {
    target.location = description.location;
    if (hosted_on_target(description.control_url)) {
      target.control_url = description.control_url;
      taken = true;
    }
  }
  if (hosted_on_target(description.volume_url)) target.volume_url = description.volume_url;
  if (hosted_on_target(description.cm_url)) target.cm_url = description.cm_url;
  if (hosted_on_target(description.openhome_playlist_url)) {
    target.openhome_playlist_url = description.openhome_playlist_url;
    taken = true;
  }
  if (!description.sink_protocols.empty() && target.sink_protocols.empty()) {
    target.sink_protocols = description.sink_protocols;
    target.caps = description.caps;
  }
  target.avt_supports_set_next = description.avt_supports_set_next;
  const bool has_openhome = !target.openhome_playlist_url.empty() || !target.oh_playlist_detected.empty();
  target.can_play = !target.control_url.empty() || has_openhome;
  corvane::renderer::set_transport_type(
      target, dual_stack_openhome::select_dual_stack_transport(!target.control_url.empty(), has_openhome,
                                                               renderer::device_profile_of(target), target.name));
  return taken;
}

bool adopt_fresher_description(renderer::Renderer& target, const renderer::Renderer& description) {
  if (description.id != target.id || description.location.empty()) return false;
  renderer::Renderer updated = target;
  // The old endpoints go only when the description supplies new ones.
  updated.control_url.clear();
  updated.volume_url.clear();
  updated.can_play = false;
  if (!apply_descriptor_control_urls(updated, description)) return false;
  oh_detect::merge_openhome_detection(updated, description);
  if (!description.icon_url.empty()) updated.icon_url = description.icon_url;
  target = std::move(updated);
  return true;
}

}  // namespace corvane::discovery_logic
