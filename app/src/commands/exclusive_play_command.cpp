// The page's play of one track on the computer's own output: the network renderer that played
// gives the output up, the track's kind and delivery are decided (DSD as DoP or decimated, a
// test tone at its own rate), a PCM stream's first bytes tell its real format, and the engine
// opens within the page's budget.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "audio/dsd_demuxer.hpp"
#include "common/runtime.hpp"
#include "local_output/exclusive_audio.hpp"
#include "local_output/exclusive_engine_of.hpp"
#include "local_output/exclusive_stream_probe.hpp"
#include "local_output/sample_producers.hpp"
#include "logging/logging.hpp"
#include "playback/dsd_honest_verification.hpp"
#include "playback/local_native_playback.hpp"
#include "proxy/streams.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "transport/local_ownership.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kExclusivePlayTarget = "corvane_connector::commands";
constexpr auto kExclusivePlayBudget = std::chrono::seconds(8);
constexpr std::size_t kProbeWindow = 0x80000;
constexpr std::uint64_t kProbeHeadBytes = 4096;
// A stream that sends nothing leaves the probe to its hints rather than the page to no answer.
constexpr auto kProbeWaitLimit = std::chrono::seconds(8);

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

std::optional<std::string_view> dsd_rate_name(std::uint32_t rate) {
  for (std::uint8_t index = 0; index < 4; ++index) {
    const auto& tier = dsd_honest_verification::tier(index);
    if (tier.dsd_rate_hz == rate) return tier.name;
  }
  return std::nullopt;
}

bool force_pcm_for_dsd(const SharedState& state) {
  auto locked = state->lock();
  return locked && (*locked)->force_pcm_for_dsd;
}

// Whether the URL is a stream of a proxy session flagged DSD; the state's lock may be poisoned.
Result<bool> proxy_session_is_dsd(const SharedState& state, std::string_view url) {
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  {
    auto locked = state->lock();
    if (!locked) return std::move(locked).error();
    sessions = (*locked)->proxy_sessions;
  }
  return sessions && proxy::session_is_dsd(*sessions, url).value_or(false);
}

// The first bytes of the stream the engine is about to play: its local file's, or those of the
// download its session will go on reading (held by `download` until the open is done).
Result<std::vector<std::uint8_t>> stream_prefix(local_output::ExclusiveAudioEngine& engine, const SharedState& state,
                                                const std::string& media_url,
                                                std::shared_ptr<local_output::HttpDownload>& download) {
  if (const auto path = dsd_demuxer::local_media_path(media_url)) {
    std::ifstream file(*path, std::ios::binary);
    if (!file) return Error("read local file: " + std::string(std::strerror(errno)));
    std::vector<std::uint8_t> bytes(kProbeWindow);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (file.bad()) return Error("read local file: " + std::string(std::strerror(errno)));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
  }
  download = engine.downloads().share(media_url, {}, local_native_playback::exclusive_download_judge(state));
  if (auto ready = download->wait_for_len_until(kProbeHeadBytes, std::chrono::steady_clock::now() + kProbeWaitLimit);
      !ready) {
    return std::move(ready).error();
  }
  auto bytes = download->snapshot_prefix(kProbeWindow);
  if (bytes.empty()) return Error("empty HTTP body");
  return bytes;
}

// The rate and depth to open a PCM stream at: what its first bytes say, else the caller's.
std::pair<std::uint32_t, std::uint32_t> probed_pcm_format(local_output::ExclusiveAudioEngine& engine,
                                                          const SharedState& state, const std::string& media_url,
                                                          std::uint32_t rate, std::uint32_t bits,
                                                          std::shared_ptr<local_output::HttpDownload>& download) {
  auto probe = [&]() -> Result<local_output::PcmStreamProbe> {
    auto prefix = stream_prefix(engine, state, media_url, download);
    if (!prefix) return std::move(prefix).error();
    return local_output::probe_pcm_from_bytes(*prefix, media_url);
  }();
  if (probe) return local_output::reconcile_open_pcm_format(media_url, rate, bits, *probe);
  CORVANE_LOG_INFO(kExclusivePlayTarget,
                   "[ExclusiveStreamProbe] probe unavailable ({}) \u2014 using pre-open hint rate={} bits={} for {}",
                   probe.error().message, rate, bits, local_output::cut_for_log(media_url));
  return {rate, bits};
}

// What the engine is to open, decided before the budget runs.
struct PreparedPlay {
  local_output::PlayRequest request;
  dsd_honest_verification::LocalNativeDsdRouting routing;
  // The probe's download, shared with the session's producer: let go once the open is done.
  std::shared_ptr<local_output::HttpDownload> download;
};

Result<PreparedPlay> prepare_play(local_output::ExclusiveAudioEngine& engine, const SharedState& state,
                                  const std::string& device_name, const std::string& url, std::uint32_t sample_rate,
                                  std::uint32_t bit_depth, bool caller_says_dsd) {
  const bool force_pcm = force_pcm_for_dsd(state);
  auto proxy_dsd = proxy_session_is_dsd(state, url);
  if (!proxy_dsd) return std::move(proxy_dsd).error();
  const bool dsd = *proxy_dsd || caller_says_dsd || dsd_demuxer::is_dsd_url(url) || dsd_demuxer::is_dsd_path_str(url);
  std::uint32_t rate = sample_rate;
  if (!dsd) {
    if (const auto tone_rate = local_native_playback::parse_test_tone_pcm_rate(url)) {
      CORVANE_LOG_INFO(kExclusivePlayTarget, "[ExclusivePlay] test-tone URL rate {} overrides caller sample_rate {}",
                       *tone_rate, sample_rate);
      rate = *tone_rate;
    }
  }
  PreparedPlay prepared;
  prepared.routing =
      dsd_honest_verification::resolve_local_native_dsd_routing(state, url, device_name, rate, force_pcm, dsd);
  const auto& routing = prepared.routing;
  std::string media_url = local_native_playback::resolve_exclusive_media_url(state, routing.fetch_url);
  if (media_url != routing.fetch_url) {
    CORVANE_LOG_INFO(kExclusivePlayTarget, "[local-native] exclusive source resolved to local file (skip HTTP buffer)");
  }
  std::uint32_t bits = bit_depth;
  if (routing.is_dsd) {
    const bool test_tone = routing.test_method != dsd_honest_verification::kNoTestTone;
    rate = routing.rate_hz;
    // A track the page gave no DSD rate for is taken as DSD64, told so by its own warning.
    if (!test_tone && !dsd_rate_name(sample_rate)) rate = resolve_dsd_sample_rate_hz(sample_rate, url, *state);
    if (!force_pcm && routing.use_dop && dsd_rate_name(rate)) {
      CORVANE_LOG_INFO(kExclusivePlayTarget,
                       "[ExclusivePlay] track_start dsd source_rate {} routing dop_encoder carrier_rate {}",
                       *dsd_rate_name(rate), rate / 16);
    } else if (force_pcm) {
      CORVANE_LOG_INFO(kExclusivePlayTarget, "[ExclusivePlay] track_start dsd force_pcm=true routing decimation");
    }
  } else {
    std::tie(rate, bits) = probed_pcm_format(engine, state, media_url, rate, bit_depth, prepared.download);
  }
  auto request = local_native_playback::exclusive_play_request(engine, state, std::move(media_url), device_name, rate,
                                                               bits, routing.use_dop, routing.is_dsd);
  if (!request) return std::move(request).error();
  prepared.request = std::move(*request);
  return prepared;
}

// The engine's open, given up after the budget: a play that completes later is closed again.
// The open holds the state, and with it the engine, until it is done.
Status open_within_budget(runtime::Runtime& runtime, const SharedState& state, PreparedPlay prepared) {
  struct Outcome {
    std::mutex mutex;  // guards result and abandoned
    std::condition_variable done;
    std::optional<Status> result;
    bool abandoned = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto request = std::make_shared<local_output::PlayRequest>(std::move(prepared.request));
  runtime.post_blocking(
      [state, outcome, request, download = std::move(prepared.download)] {
        auto& engine = local_output::exclusive_engine_of(*state);
        Status played = engine.play_with_mode(std::move(*request));
        std::lock_guard lock(outcome->mutex);
        if (outcome->abandoned) {
          if (played) (void)engine.dispose_session();
          return;
        }
        outcome->result = std::move(played);
        outcome->done.notify_all();
      },
      "exclusive-play-open");
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, kExclusivePlayBudget, [&] { return outcome->result.has_value(); })) {
    outcome->abandoned = true;
    CORVANE_LOG_WARN(kExclusivePlayTarget, "[ExclusivePlay] open abandoned after the 8 s budget");
    return Error("exclusive_open_timeout: exclusive_play IPC budget exceeded (8s)");
  }
  return std::move(*outcome->result);
}

}  // namespace

void exclusive_play(CommandInvocation& invocation, const CommandArgs& args) {
  const std::string device_name = args.get<std::string>("deviceName");
  const std::string url = args.get<std::string>("url");
  const std::uint32_t sample_rate = args.get<std::uint32_t>("sampleRate");
  const std::uint32_t bit_depth = args.get<std::uint32_t>("bitDepth");
  const bool is_dsd = args.find<bool>("isDsd").value_or(false);
  auto state = invocation.context.state;
  auto transport = invocation.context.transport;
  if (!state || !transport) return invocation.answer.reject(kNoStateText);
  auto runtime = invocation.context.runtime;
  if (!runtime) return invocation.answer.reject("runtime not available");
  run_on_own_thread(invocation.context.command_threads, "exclusive-play", [=, answer = invocation.answer] {
    // The network renderer lets go first; its stop is no part of the device's budget.
    corvane::commands::stop_active_network_for_local_ownership(*transport, state);
    auto& engine = local_output::exclusive_engine_of(*state);
    auto prepared = prepare_play(engine, state, device_name, url, sample_rate, bit_depth, is_dsd);
    if (!prepared) return answer.reject(prepared.error().message);
    const auto routing = prepared->routing;
    if (auto opened = open_within_budget(*runtime, state, std::move(*prepared)); !opened) {
      return answer_status(answer, opened);
    }
    if (auto verified = dsd_honest_verification::post_open::apply_exclusive_dsd_test_verify_after_open(
            engine, routing.test_method, routing.test_tier, device_name, device_name);
        !verified) {
      return answer_status(answer, verified);
    }
    engine.note_live_session(url);
    answer_status(answer, Status{});
  });
}

}  // namespace corvane::app::commands
