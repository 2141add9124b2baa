#include "playback/strategy_ladder.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/poison_mutex.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/logging.hpp"

#include "playback/playback_resolve.hpp"
#include "playback/playback_stream_rejected.hpp"
#include "playback/stream_urls.hpp"
#include "playback/transport.hpp"
#include "upnp/dual_stack_openhome.hpp"
#include "renderers/renderer_driver.hpp"
#include "model/renderer_profile.hpp"

namespace corvane::playback_strategy {
namespace {

constexpr std::string_view kStrategyLadderTarget = "corvane_connector_core::playback";

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : std::string("None");
}

}  // namespace

void dedup(std::vector<PlaybackStrategy>& chain) {
  std::vector<PlaybackStrategy> kept;
  for (const auto strategy : chain) {
    if (std::find(kept.begin(), kept.end(), strategy) == kept.end()) kept.push_back(strategy);
  }
  chain = std::move(kept);
}

void fit_chain_to_track(std::vector<PlaybackStrategy>& chain, bool relayed) {
  if (relayed) {
    if (chain.size() > 1 && chain.front() == PlaybackStrategy::FullMetadataDirectUrl) std::swap(chain[0], chain[1]);
    return;
  }
  std::replace(chain.begin(), chain.end(), PlaybackStrategy::FullMetadataDirectUrl, PlaybackStrategy::FullMetadataProxied);
  dedup(chain);
}

bool should_skip_openhome_for_renderer(OpenHome501Counts& openhome_501_counts, const renderer::Renderer& renderer) {
  {
    auto counts = openhome_501_counts.lock();
    if (!counts.was_poisoned()) {
      const auto found = counts->find(renderer.id);
      if (found != counts->end() && found->second >= 2) return true;
    }
  }
  const bool has_openhome = !renderer.openhome_playlist_url.empty() || !renderer.oh_playlist_detected.empty();
  if (!renderer.control_url.empty() && has_openhome) {
    return renderer::device_profile_of(renderer).has(device_profile::DeviceFlag::is_volumio);
  }
  return false;
}

void record_openhome_501(OpenHome501Counts& openhome_501_counts, std::string_view renderer_id,
                         std::string_view renderer_name) {
  std::uint32_t count = 0;
  {
    auto counts = openhome_501_counts.lock();
    if (counts.was_poisoned()) return;
    auto found = counts->find(renderer_id);
    if (found == counts->end()) found = counts->emplace(std::string(renderer_id), 0).first;
    count = ++found->second;
  }
  if (count >= 2) {
    CORVANE_LOG_INFO(kStrategyLadderTarget, "[upnp] transport_preference device='{}' choice=upnp_av reason=openhome_501 count={}",
                     renderer_name, count);
  }
}

std::vector<PlaybackStrategy> retry_chain(OpenHome501Counts& openhome_501_counts, const renderer::Renderer& renderer,
                                          std::optional<PlaybackStrategy> preferred, bool https_needs_proxy) {
  std::vector<PlaybackStrategy> chain;
  if (preferred) chain.push_back(*preferred);
  const auto push_openhome_then = [&](std::initializer_list<PlaybackStrategy> after) {
    if (!should_skip_openhome_for_renderer(openhome_501_counts, renderer)) chain.push_back(PlaybackStrategy::OpenHomePlaylist);
    chain.insert(chain.end(), after);
  };
  const auto core_then_openhome = [&] {
    playback_upnp_core_ladder::push_upnp_core_ladder(chain, renderer, https_needs_proxy);
    if (!renderer.openhome_playlist_url.empty() && !should_skip_openhome_for_renderer(openhome_501_counts, renderer)) {
      chain.push_back(PlaybackStrategy::OpenHomePlaylist);
    }
  };
  if (renderer_driver::driver_of(renderer).play_road() == renderer_driver::PlayRoad::bluos) {
    chain.push_back(PlaybackStrategy::BluesoundHttp);
  } else if (!renderer.openhome_playlist_url.empty() && renderer.control_url.empty()) {
    push_openhome_then({PlaybackStrategy::FullMetadataProxied, PlaybackStrategy::SimpleMetadataProxied});
  } else if (playback_resolve::guidance_playback_unusable(renderer)) {
    CORVANE_LOG_INFO(kStrategyLadderTarget,
                     "[retry] intelligence guidance {} unusable for '{}' (discovered transport_type={}) \u2014 using "
                     "endpoint-based strategy ladder",
                     debug_optional(renderer.intelligence_transport), renderer.name, renderer.transport_type);
    core_then_openhome();
  } else {
    const std::string guided = renderer.intelligence_transport.value_or("");
    if (guided == "openhome" && !renderer.openhome_playlist_url.empty()) {
      push_openhome_then({PlaybackStrategy::FullMetadataProxied, PlaybackStrategy::SimpleMetadataProxied});
    } else if (guided == "bluesound" || guided == "bluesound_http") {
      chain.push_back(PlaybackStrategy::BluesoundHttp);
      chain.push_back(PlaybackStrategy::FullMetadataProxied);
    } else {
      core_then_openhome();
    }
  }
  dedup(chain);
  return chain;
}

}  // namespace corvane::playback_strategy

namespace corvane::playback_upnp_core_ladder {

using playback_strategy::PlaybackStrategy;

void push_upnp_core_ladder(std::vector<PlaybackStrategy>& chain, const renderer::Renderer& renderer,
                           bool https_needs_proxy) {
  const auto profile = renderer::device_profile_of(renderer);
  if (profile.has(device_profile::DeviceFlag::loads_in_transitioning)) {
    CORVANE_LOG_DEBUG("corvane_connector_core::playback",
                      "[playback] transitioning-loader renderer={} \u2014 extended TRANSITIONING play-confirm "
                      "budget applies",
                      renderer.name);
  }
  const bool rejecting = profile.has(device_profile::DeviceFlag::rejects_streams);
  chain.push_back(rejecting ? PlaybackStrategy::WildcardProtocolProxied : PlaybackStrategy::FullMetadataProxied);
  const bool proxy_needed =
      https_needs_proxy && transport::renderer_needs_http_proxy(profile).needed;
  if (!proxy_needed) chain.push_back(PlaybackStrategy::FullMetadataDirectUrl);
  chain.push_back(PlaybackStrategy::SimpleMetadataProxied);
  chain.push_back(PlaybackStrategy::BareUriProxied);
  const bool advertises = playback_stream_rejected::renderer_advertises_lpcm_wav(renderer.caps, renderer.sink_protocols);
  if (playback_strategy::is_linkplay_technology_renderer(renderer)) {
    CORVANE_LOG_INFO("corvane_connector_core::playback",
                     "[playback] linkplay_lpcm_rung renderer={} advertises_lpcm_wav={} \u2014 unconditional final rung",
                     renderer.name, advertises);
    chain.push_back(PlaybackStrategy::LpcmWavProxied);
  } else if (advertises && rejecting) {
    chain.push_back(PlaybackStrategy::LpcmWavProxied);
  }
}

}  // namespace corvane::playback_upnp_core_ladder

namespace corvane::playback_smart_error {
namespace {

// Tokens of the maker's own network bridges, besides its name: the streaming-module supplier
// and the bridge product family. Compared with case.
constexpr std::array<std::string_view, 3> kMakerBridgeTokens = {"Quentra", "Libre Wireless", "Q-Bridge"};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string smart_error_message(const renderer::Renderer& renderer, std::string_view last_error, std::size_t attempted) {
  const std::string e = icu::to_lower(last_error);
  const std::string& name = renderer.name;
  const std::string& manufacturer = renderer.manufacturer;
  if (contains(e, "firewall") || contains(e, "permission denied") || contains(e, "windows defender") ||
      contains(last_error, "10061")) {
    return fmt::format(
        "Your computer's firewall is blocking '{}' from receiving audio. Corvane needs to accept incoming connections "
        "from your network devices.\n"
        "\n"
        "To fix this:\n"
        "1. Open your firewall's settings (for example ufw or firewalld)\n"
        "2. Allow incoming TCP connections on ports 8888 to 8900 from your local network\n"
        "3. With ufw: sudo ufw allow 8888:8900/tcp\n"
        "4. With firewalld: sudo firewall-cmd --permanent --add-port=8888-8900/tcp, then sudo firewall-cmd --reload\n"
        "\n"
        "After allowing Corvane through the firewall, try playing again.",
        name);
  }
  const bool maker_bridge = std::any_of(kMakerBridgeTokens.begin(), kMakerBridgeTokens.end(),
                                        [&](std::string_view token) { return contains(manufacturer, token); });
  if (maker_bridge && (contains(e, "connection") || contains(e, "refused") || contains(e, "rejected"))) {
    return fmt::format(
        "Cannot play to '{}'. The device's streaming service may need a restart. Try power cycling your {} and wait 30 "
        "seconds before trying again.",
        name, name);
  }
  if (contains(e, "setavtransporturi")) {
    return fmt::format(
        "Cannot play to '{}'. The device rejected the audio stream after {} attempts with different formats. Try "
        "restarting the device or choosing a different output. If this keeps happening with {} devices, contact "
        "Corvane support.",
        name, attempted, manufacturer);
  }
  if (contains(e, "openhome") || contains(e, "playlist")) {
    return fmt::format(
        "Cannot play to '{}'. The OpenHome interface didn't respond as expected. Try restarting the device. If the "
        "problem persists, contact Corvane support.",
        name);
  }
  if (contains(e, "source_transcode_failed") || contains(e, "couldn't be converted for network playback")) {
    return fmt::format(
        "This file couldn't be converted for playback on '{}'. Try a FLAC or MP3 copy of the track, or play from a "
        "different output.",
        name);
  }
  if (contains(e, "rejected stream") || contains(e, "no_media_present")) {
    return fmt::format(
        "Cannot play to '{}'. The device accepted the connection but rejected the audio stream. This is usually a "
        "format compatibility issue. Your device report has been logged \u2014 our team will work on {} "
        "compatibility.",
        name, manufacturer);
  }
  return fmt::format(
      "Cannot play to '{}'. Corvane tried {} different connection methods but none succeeded. Your device report has "
      "been logged \u2014 our team reviews these daily and will work on {} compatibility.",
      name, attempted, manufacturer);
}

}  // namespace corvane::playback_smart_error
