#include "playback/local_native_playback.hpp"

#include <filesystem>

#include "audio/dsd_demuxer.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "logging/logging.hpp"
#include "net/lan_address.hpp"
#include "playback/dsd_honest_verification.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "state/listening_evidence.hpp"

namespace corvane::local_native_playback {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_native_playback";

bool read_force_pcm_for_dsd(const SharedState& state) {
  if (!state) return false;
  auto locked = state->lock();
  if (!locked) return false;
  return (*locked)->force_pcm_for_dsd;
}

}  // namespace

std::optional<std::uint32_t> parse_test_tone_pcm_rate(std::string_view url) {
  constexpr std::string_view kTestTone = "/test-tone/";
  const auto at = url.find(kTestTone);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view segment = url.substr(at + kTestTone.size());
  segment = segment.substr(0, segment.find_first_of("/?#&"));
  if (segment.starts_with("dsd")) return std::nullopt;
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFULL) return std::nullopt;
  }
  switch (value) {
    case 44'100:
    case 48'000:
    case 96'000:
    case 192'000:
    case 352'800: return static_cast<std::uint32_t>(value);
    default: return std::nullopt;
  }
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

HttpConnectJudge exclusive_download_judge(const SharedState& state) {
  return proxy::upstream_connection_judge(state ? proxy::runtime_of(*state).lan_address
                                                : std::make_shared<const proxy::LanAddress>());
}

Result<local_output::PlayRequest> exclusive_play_request(local_output::ExclusiveAudioEngine& engine,
                                                         const SharedState& state, std::string media_url,
                                                         std::string_view device_id, std::uint32_t sample_rate,
                                                         std::uint32_t bit_depth, bool use_dop, bool is_dsd) {
  auto identity = audio_devices::resolve_device_id(engine.outputs(), device_id);
  if (!identity) return std::move(identity).error();
  local_output::PlayRequest request;
  if (state) {
    if (auto locked = state->lock()) request.incidents = (*locked)->incidents;
  }
  request.device = std::move(*identity);
  request.device_key = std::string(device_id);
  request.url = std::move(media_url);
  request.sample_rate = sample_rate;
  request.bit_depth = bit_depth;
  request.use_dop = use_dop;
  request.is_dsd = is_dsd;
  // A URL still remote here came from outside (the page, a cloud stream): none of its download's
  // connections may reach this computer's own services. The program's own streams of library
  // files are read from their files (resolved before), never fetched.
  request.judge_connection = exclusive_download_judge(state);
  return request;
}

Status play_on_device(local_output::ExclusiveAudioEngine& engine, const SharedState& state, std::string_view url,
                      std::string_view device_id, std::uint32_t sample_rate, std::uint32_t bit_depth, bool dsd, std::string_view device_label) {
  const bool force_pcm = read_force_pcm_for_dsd(state);
  const auto routing =
      dsd_honest_verification::resolve_local_native_dsd_routing(state, url, device_id, sample_rate, force_pcm, dsd);
  std::uint32_t rate = routing.rate_hz;
  if (!routing.is_dsd) {
    if (const auto tone_rate = parse_test_tone_pcm_rate(url)) {
      CORVANE_LOG_INFO(kTarget, "[ExclusivePlay] test-tone URL rate {} overrides caller sample_rate {}", *tone_rate,
                       sample_rate);
      rate = *tone_rate;
    }
  }
  std::string media_url = resolve_exclusive_media_url(state, routing.fetch_url);
  if (media_url != routing.fetch_url) {
    CORVANE_LOG_INFO(kTarget, "[local-native] exclusive source resolved to local file (skip HTTP buffer)");
  }
  auto request = exclusive_play_request(engine, state, std::move(media_url), device_id, rate, bit_depth,
                                        routing.use_dop, routing.is_dsd);
  if (!request) return std::move(request).error();
  if (auto played = engine.play_with_mode(std::move(*request)); !played) return played;
  return dsd_honest_verification::post_open::apply_exclusive_dsd_test_verify_after_open(
      engine, routing.test_method, routing.test_tier, device_id, device_label.empty() ? device_id : device_label);
}

Status exclusive_play_url(listening_evidence::ListeningEvidence& evidence, const SharedState& state,
                          std::string_view url, const renderer::Renderer& renderer, std::uint32_t sample_rate,
                          std::uint32_t bit_depth, bool dsd) {
  auto& engine = local_output::exclusive_engine_of(*state);
  // The start this play is told with takes the engine's fallback report: one an earlier play
  // left untaken (a play no start was told for) is not this play's, even when it fails first.
  (void)engine.open_memory().take_pending_open_report();
  const std::string device_id = !renderer.audio_device_id.empty() ? renderer.audio_device_id : renderer.name;
  if (device_id.empty()) return Error("USB DAC \"" + renderer.id + "\" has no audio device identifier");
  CORVANE_LOG_INFO(kTarget, "[local-native] exclusive_play device=\"{}\" display=\"{}\" rate={} bits={} dsd={}",
                   device_id, renderer.name, sample_rate, bit_depth, dsd);
  if (auto played = play_on_device(engine, state, url, device_id, sample_rate, bit_depth, dsd, renderer.name); !played) {
    const std::string& text = played.error().message;
    if (text.starts_with("Device not found: ") || text.starts_with("Could not open \"")) return played;
    return Error("Could not open \"" + renderer.name + "\" in exclusive mode. " + played.error().message);
  }
  engine.note_live_session(url);
  evidence.set_active_renderer(renderer.id);
  return {};
}

bool should_skip_play_uri_exclusive_reopen(const SharedState& state, std::string_view url) {
  return local_output::exclusive_engine_of(*state).plays_live_source(url);
}

}  // namespace corvane::local_native_playback
