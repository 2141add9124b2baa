#pragma once
// The OpenHome services found in a device description.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::renderer {
struct Renderer;
}

namespace corvane::oh_detect {

// One OpenHome service, every text exactly as written in the description.
struct OpenHomeServiceEndpoint {
  std::string service_type;
  std::string control_url;
  std::string event_sub_url;

  bool operator==(const OpenHomeServiceEndpoint&) const = default;
};

// Six slots, each the first usable service of its kind; all absent means no usable
// OpenHome service.
struct OpenHomeServicesDetected {
  std::optional<OpenHomeServiceEndpoint> playlist;
  std::optional<OpenHomeServiceEndpoint> product;
  std::optional<OpenHomeServiceEndpoint> volume;
  std::optional<OpenHomeServiceEndpoint> info;
  std::optional<OpenHomeServiceEndpoint> time;
  std::optional<OpenHomeServiceEndpoint> transport;

  bool operator==(const OpenHomeServicesDetected&) const = default;
};

// {"service_type", "control_url", "event_sub_url"}, always all three.
nlohmann::ordered_json to_json(const OpenHomeServiceEndpoint& endpoint);
// The present slots only, in slot order; no slot present gives {}.
nlohmann::ordered_json to_json(const OpenHomeServicesDetected& services);

// (service type, control URL, event subscription URL) as a description lists them.
using ServiceTriple = std::tuple<std::string, std::string, std::string>;

// "Playlist", "Product", "Volume", "Info", "Time", "Transport", or nothing for services that
// are not OpenHome or that playback does not use (Radio, Receiver, Sender, Credentials).
std::optional<std::string_view> classify_openhome_service(std::string_view service_type);

// Each slot takes the first service of its kind with a non-blank control URL.
OpenHomeServicesDetected build_openhome_services(const std::vector<ServiceTriple>& services);

// Labels of the present slots other than the playlist, in slot order.
std::vector<std::string_view> other_service_labels(const OpenHomeServicesDetected& services);

// Stores a detection on a renderer being built; switches it to OpenHome playback when it has
// a Playlist service and either no AVTransport or is a Linn player. RAAT and BluOS players
// keep their transport.
void apply_openhome_detection(renderer::Renderer& renderer, const OpenHomeServicesDetected& detected);

// Carries the findings of a newer description over without clearing earlier ones.
void merge_openhome_detection(renderer::Renderer& existing, const renderer::Renderer& incoming);

void log_oh_detect(const renderer::Renderer& renderer);

}  // namespace corvane::oh_detect
