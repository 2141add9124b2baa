#pragma once
// A renderer record with neither an AVTransport control URL nor an OpenHome playlist URL is
// completed before a play: a pending dual-stack rediscovery (3 s), the registry (a Roon-only
// face, a playable sibling at the same address), an on-demand UPnP probe, cloud guidance and
// its guided probe, a fallback probe of the discovered transport, a BluOS probe. What is found
// is written back into the registry; probes that are not present in this process find
// nothing. Blocking.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "model/device_profile.hpp"
#include "model/renderer.hpp"

namespace corvane::playback {
class PlaybackAreas;
}

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback_resolve {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kRoonOnlyText =
    "Roon-only endpoint \u2014 Corvane can control volume but cannot send it music";

struct PlaybackUrls {
  std::string control_url;
  std::string openhome_playlist_url;
  std::string transport_type;
};

// Whether the cloud guidance on the record names a transport its endpoints cannot serve: UPnP
// or OpenHome without either control URL, BluOS on a record that is not a BluOS player.
bool guidance_playback_unusable(const renderer::Renderer& renderer);

// The RAAT port when present and not 0.
std::vector<std::uint16_t> sood_probe_hint_ports(std::optional<std::uint16_t> raat_port);

void refresh_urls_from_state(app_state_lock::AppStateLock& state, std::string_view renderer_id, PlaybackUrls& urls);
void apply_guided_probe_results(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                std::string_view avt_url, std::string_view openhome_url, PlaybackUrls& urls,
                                std::string_view caller_label, std::string_view ip);
void commit_renderer_playback_urls(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                                   std::string_view control_url, std::string_view openhome_url,
                                   const std::optional<std::string>& transport_override);

struct ResolveRequest {
  std::string renderer_id;
  PlaybackUrls urls;
  std::string discovered_transport;
  std::string name;
  std::string ip;
  std::optional<std::uint16_t> raat_port;
  std::string caller_label;
  // The record's device profile (whether SOOD found it, by its id).
  device_profile::DeviceProfile profile;
};

// `areas` is the play road of the program that owns `state`, here and below.
Result<PlaybackUrls> resolve_missing_playback_endpoints(playback::PlaybackAreas& areas, const SharedState& state,
                                                        ResolveRequest request);

void try_discovered_transport_fallback(playback::PlaybackAreas& areas, const SharedState& state,
                                       const ResolveRequest& request,
                                       const std::vector<std::uint16_t>& hint_ports, PlaybackUrls& urls);

}  // namespace corvane::playback_resolve
