#include "playback/local_native_playback.hpp"

#include <filesystem>

#include "audio/dsd_demuxer.hpp"
#include "local_output/exclusive_audio.hpp"
#include "logging/logging.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/dac_capability_db.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/listening_evidence.hpp"

namespace corvane::local_native_playback {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_native_playback";

std::uint32_t normalise_dsd_rate(std::uint32_t rate) {
  switch (rate) {
    case 22'579'200:
    case 11'289'600:
    case 5'644'800: return rate;
    default: return 2'822'400;
  }
}

dac_capability_db::DsdRate tier_of(std::uint32_t rate) {
  switch (rate) {
    case 22'579'200: return dac_capability_db::DsdRate::Dsd512;
    case 11'289'600: return dac_capability_db::DsdRate::Dsd256;
    case 5'644'800: return dac_capability_db::DsdRate::Dsd128;
    default: return dac_capability_db::DsdRate::Dsd64;
  }
}

bool read_force_pcm_for_dsd(const SharedState& state) {
  if (!state) return false;
  auto locked = state->lock();
  if (!locked) return false;
  return (*locked)->force_pcm_for_dsd;
}

}  // namespace

DsdRouting resolve_local_native_dsd_routing(std::string_view url, std::string_view device_name,
                                            std::uint32_t caller_rate, bool force_pcm_for_dsd, bool caller_dsd) {
  DsdRouting routing;
  routing.is_dsd = caller_dsd || dsd_demuxer::is_dsd_url(url);
  routing.dsd_rate = normalise_dsd_rate(caller_rate);
  routing.use_dop = routing.is_dsd && !force_pcm_for_dsd &&
                    dac_capability_db::supports_dop_at_rate(device_name, tier_of(routing.dsd_rate));
  return routing;
}

std::string resolve_exclusive_media_url(const SharedState& state, std::string_view url) {
  if (dsd_demuxer::local_media_path(url)) return std::string(url);
  const auto session_id = proxy::session_id_from_stream_url(url);
  if (!session_id || !state) return std::string(url);
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state->lock();
    if (!locked) return std::string(url);
    sessions = (*locked)->proxy_sessions;
  }
  if (!sessions) return std::string(url);
  std::optional<std::string> path;
  {
    auto map = sessions->lock();
    if (map.was_poisoned()) return std::string(url);
    if (const auto found = map->find(*session_id); found != map->end()) path = found->second.file_path();
  }
  std::error_code ignored;
  if (!path || path->empty() || !std::filesystem::is_regular_file(*path, ignored)) return std::string(url);
  return "file://" + *path;
}

Status play_on_device(const SharedState& state, std::string_view url, std::string_view device_id,
                      std::uint32_t sample_rate, std::uint32_t bit_depth, bool dsd) {
  const bool force_pcm = read_force_pcm_for_dsd(state);
  const auto routing = resolve_local_native_dsd_routing(url, device_id, sample_rate, force_pcm, dsd);
  const std::uint32_t rate = routing.is_dsd ? routing.dsd_rate : sample_rate;
  const std::string media_url = resolve_exclusive_media_url(state, url);
  if (media_url != url) CORVANE_LOG_INFO(kTarget, "[local-native] exclusive source resolved to local file (skip HTTP buffer)");
  auto identity = audio_devices::resolve_device_id(device_id);
  if (!identity) return std::move(identity).error();
  local_output::PlayRequest request;
  request.device = std::move(*identity);
  request.device_key = std::string(device_id);
  request.url = media_url;
  request.sample_rate = rate;
  request.bit_depth = bit_depth;
  request.use_dop = routing.use_dop;
  request.is_dsd = routing.is_dsd;
  return local_output::exclusive_engine().play_with_mode(std::move(request));
}

Status exclusive_play_url(const SharedState& state, std::string_view url, const renderer::Renderer& renderer,
                          std::uint32_t sample_rate, std::uint32_t bit_depth, bool dsd) {
  const std::string device_id = !renderer.audio_device_id.empty() ? renderer.audio_device_id : renderer.name;
  if (device_id.empty()) return Error("USB DAC \"" + renderer.id + "\" has no audio device identifier");
  CORVANE_LOG_INFO(kTarget, "[local-native] exclusive_play device=\"{}\" display=\"{}\" rate={} bits={} dsd={}",
                   device_id, renderer.name, sample_rate, bit_depth, dsd);
  if (auto played = play_on_device(state, url, device_id, sample_rate, bit_depth, dsd); !played) {
    if (played.error().message.starts_with("Device not found: ")) return played;
    return Error("Could not open \"" + renderer.name + "\" in exclusive mode. " + played.error().message);
  }
  listening_evidence::set_active_renderer(renderer.id);
  return {};
}

bool should_skip_play_uri_exclusive_reopen(std::string_view url) {
  return local_output::exclusive_engine().is_live_source(url);
}

}  // namespace corvane::local_native_playback
