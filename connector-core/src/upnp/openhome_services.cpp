#include "upnp/openhome_services.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "model/transport_kind.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "model/renderer.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::oh_detect {

namespace {

constexpr std::string_view kTarget = "corvane_connector_core::oh_detect";

bool keeps_own_transport(const std::string& transport_type) {
  return corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::raat) ||
         corvane::renderer::is_kind(transport_type, corvane::renderer::TransportKind::bluesound);
}

}  // namespace

std::optional<std::string_view> classify_openhome_service(std::string_view service_type) {
  const std::string lowered = ascii::lower(service_type);
  if (lowered.find("av-openhome-org:service:") == std::string::npos) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {":playlist", "Playlist"}, {":product", "Product"}, {":volume", "Volume"},
      {":info", "Info"},         {":time", "Time"},       {":transport", "Transport"}};
  for (const auto& [needle, label] : kKinds) {
    if (lowered.find(needle) != std::string::npos) return label;
  }
  return std::nullopt;
}

OpenHomeServicesDetected build_openhome_services(const std::vector<ServiceTriple>& services) {
  OpenHomeServicesDetected detected;
  for (const auto& [service_type, control_url, event_sub_url] : services) {
    const auto label = classify_openhome_service(service_type);
    if (!label || ascii::is_blank(control_url)) continue;
    std::optional<OpenHomeServiceEndpoint>* slot = nullptr;
    if (*label == "Playlist") slot = &detected.playlist;
    else if (*label == "Product") slot = &detected.product;
    else if (*label == "Volume") slot = &detected.volume;
    else if (*label == "Info") slot = &detected.info;
    else if (*label == "Time") slot = &detected.time;
    else slot = &detected.transport;
    if (!*slot) *slot = OpenHomeServiceEndpoint{service_type, control_url, event_sub_url};
  }
  return detected;
}

std::vector<std::string_view> other_service_labels(const OpenHomeServicesDetected& services) {
  std::vector<std::string_view> labels;
  if (services.product) labels.push_back("Product");
  if (services.volume) labels.push_back("Volume");
  if (services.info) labels.push_back("Info");
  if (services.time) labels.push_back("Time");
  if (services.transport) labels.push_back("Transport");
  return labels;
}

void apply_openhome_detection(renderer::Renderer& renderer, const OpenHomeServicesDetected& detected) {
  if (detected == OpenHomeServicesDetected{}) return;
  renderer.oh_services = detected;
  renderer.oh_playlist_detected = detected.playlist ? detected.playlist->control_url : std::string();
  if (!detected.playlist) return;
  if (renderer.control_url.empty() ||
      renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_linn)) {
    renderer.openhome_playlist_url = renderer.oh_playlist_detected;
    if (!keeps_own_transport(renderer.transport_type)) corvane::renderer::set_transport_type(renderer, "openhome");
  }
}

void merge_openhome_detection(renderer::Renderer& existing, const renderer::Renderer& incoming) {
  if (incoming.oh_services) existing.oh_services = incoming.oh_services;
  if (incoming.oh_playlist_detected.empty()) return;
  existing.oh_playlist_detected = incoming.oh_playlist_detected;
  if (existing.control_url.empty() ||
      renderer::device_profile_of(existing).has(device_profile::DeviceFlag::is_linn)) {
    if (existing.openhome_playlist_url.empty()) existing.openhome_playlist_url = incoming.oh_playlist_detected;
    if (!keeps_own_transport(existing.transport_type)) corvane::renderer::set_transport_type(existing, "openhome");
  }
}

void log_oh_detect(const renderer::Renderer& renderer) {
  std::string others = "none";
  if (renderer.oh_services) {
    const auto labels = other_service_labels(*renderer.oh_services);
    if (!labels.empty()) others = fmt::format("{}", fmt::join(labels, ", "));
  }
  CORVANE_LOG_INFO(kTarget,
                   "[OHDETECT] name='{}' manufacturer='{}' model='{}' has_avtransport={} has_oh_playlist={} "
                   "oh_playlist_url='{}' other_oh_services=[{}]",
                   log_sanitizer::escape_control_bytes(renderer.name),
                   log_sanitizer::escape_control_bytes(renderer.manufacturer),
                   log_sanitizer::escape_control_bytes(renderer.model), !renderer.control_url.empty(),
                   !renderer.oh_playlist_detected.empty(),
                   renderer.oh_playlist_detected.empty() ? std::string("EMPTY")
                                                         : log_sanitizer::escape_control_bytes(renderer.oh_playlist_detected),
                   others);
}

}  // namespace corvane::oh_detect
