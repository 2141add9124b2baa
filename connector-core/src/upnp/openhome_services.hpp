#pragma once
// The OpenHome services found in a device description.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/openhome_services_types.hpp"

namespace corvane::renderer {
struct Renderer;
}

namespace corvane::oh_detect {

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
