#include "playback/dsd_honest_verification.hpp"

#include <fmt/format.h>

#include <array>

#include "audio/dsd_demuxer.hpp"
#include "local_output/exclusive_audio.hpp"
#include "logging/logging.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/dac_capability_db.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "renderers/capabilities/verified_device_formats.hpp"

namespace corvane::dsd_honest_verification {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::dsd_honest_verification";
constexpr std::string_view kTestTone = "/test-tone/";

constexpr std::array<DsdTier, 4> kTiers = {{
    {"DSD64", 2'822'400, 176'400},
    {"DSD128", 5'644'800, 352'800},
    {"DSD256", 11'289'600, 705'600},
    {"DSD512", 22'579'200, 1'411'200},
}};

// The text after "/test-tone/" up to the first '/', '?', '#' or '&'.
std::optional<std::string_view> test_tone_segment(std::string_view url) {
  const auto at = url.find(kTestTone);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kTestTone.size());
  return rest.substr(0, rest.find_first_of("/?#&"));
}

dac_capability_db::DsdRate capability_rate(std::uint8_t tier_index) {
  return static_cast<dac_capability_db::DsdRate>(tier_index + 1);
}

std::shared_ptr<PoisonMutex<state::ProxySessionMap>> session_map(const SharedState& state) {
  if (!state) return nullptr;
  auto locked = state->lock();
  if (!locked) return nullptr;
  return (*locked)->proxy_sessions;
}

}  // namespace

std::string_view to_string(DsdDeliveryMethod method) { return method == DsdDeliveryMethod::Dop ? "Dop" : "Native"; }

const DsdTier& tier(std::uint8_t index) { return kTiers[std::min<std::size_t>(index, kTiers.size() - 1)]; }

bool is_dsd_stream(const SharedState& state, std::string_view url, std::uint32_t rate_hint) {
  if (dsd_demuxer::is_dsd_url(url)) return true;
  const auto sessions = session_map(state);
  const auto session_id = proxy::session_id_from_stream_url(url);
  if (sessions && session_id) {
    auto map = sessions->lock();
    if (!map.was_poisoned()) {
      if (const auto found = map->find(*session_id); found != map->end()) {
        if (found->second.is_dsd) return true;
        if (const auto path = found->second.file_path()) return dsd_demuxer::is_dsd_path_str(*path);
      }
    }
  }
  for (const auto& entry : kTiers) {
    if (rate_hint == entry.dsd_rate_hz) return true;
  }
  return false;
}

std::optional<TestToneIntent> parse_test_tone_dsd_intent(std::string_view url) {
  const auto segment = test_tone_segment(url);
  if (!segment) return std::nullopt;
  TestToneIntent intent;
  if (*segment == "dsd64") {
    intent.tier = 0;
  } else if (*segment == "dsd128") {
    intent.tier = 1;
  } else if (*segment == "dsd256") {
    intent.tier = 2;
  } else {
    return std::nullopt;
  }
  const auto query_at = url.find('?');
  if (query_at == std::string_view::npos) return intent;
  std::string_view query = url.substr(query_at + 1);
  while (true) {
    const auto end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    const auto equals = piece.find('=');
    if (piece.substr(0, equals) == "method") {
      std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      value = value.substr(0, value.find('='));
      intent.method = value == "dop" ? DsdDeliveryMethod::Dop : DsdDeliveryMethod::Native;
      return intent;
    }
    if (end == std::string_view::npos) return intent;
    query.remove_prefix(end + 1);
  }
}

std::string test_tone_dsf_fetch_url(std::string_view url) {
  std::string fetch(url);
  const auto intent = parse_test_tone_dsd_intent(url);
  if (!intent || intent->method != DsdDeliveryMethod::Dop) return fetch;
  constexpr std::string_view kDop = "method=dop";
  constexpr std::string_view kNative = "method=native";
  for (auto at = fetch.find(kDop); at != std::string::npos; at = fetch.find(kDop, at + kNative.size())) {
    fetch.replace(at, kDop.size(), kNative);
  }
  return fetch;
}

LocalNativeDsdRouting resolve_local_native_dsd_routing(const SharedState& state, std::string_view url,
                                                       std::string_view device_name, std::uint32_t rate_hint,
                                                       bool force_pcm_for_dsd, bool caller_is_dsd) {
  LocalNativeDsdRouting routing;
  const auto intent = parse_test_tone_dsd_intent(url);
  if (!intent) {
    routing.fetch_url = std::string(url);
    routing.is_dsd = caller_is_dsd || is_dsd_stream(state, url, rate_hint);
    routing.rate_hz = rate_hint;
    if (routing.is_dsd) {
      std::uint8_t index = 0;
      for (std::uint8_t i = 1; i < kTiers.size(); ++i) {
        if (rate_hint == kTiers[i].dsd_rate_hz) index = i;
      }
      routing.rate_hz = kTiers[index].dsd_rate_hz;
      routing.use_dop = !force_pcm_for_dsd && dac_capability_db::supports_dop_at_rate(
                                                     verified_device_formats::verified_formats_of(*state), device_name,
                                                     capability_rate(index));
    }
    return routing;
  }
  routing.is_dsd = true;
  routing.rate_hz = tier(intent->tier).dsd_rate_hz;
  routing.use_dop = intent->method == DsdDeliveryMethod::Dop && !force_pcm_for_dsd;
  routing.fetch_url = test_tone_dsf_fetch_url(url);
  routing.test_method = static_cast<std::uint8_t>(intent->method);
  routing.test_tier = intent->tier;
  CORVANE_LOG_INFO(kTarget, "[DsdVerify] test_tone device=\"{}\" rate={} method={} use_dop={}", device_name,
                   tier(intent->tier).name, to_string(intent->method), routing.use_dop);
  return routing;
}

Status verify_dsd_test_tone_tier(bool method_is_dop, std::uint8_t tier_index, std::string_view output_mode,
                                 std::uint32_t opened_rate) {
  const DsdTier& expected = tier(tier_index);
  if (method_is_dop) {
    if (output_mode != "dop") {
      return Error(fmt::format(
          "DSD test (DoP {}) requires DoP output; got {} instead. This DAC may not accept DoP at this rate.",
          expected.name, output_mode));
    }
    if (opened_rate != expected.dop_carrier_hz) {
      return Error(fmt::format("DSD test (DoP {}) expected carrier {} Hz; device opened at {} Hz.", expected.name,
                               expected.dop_carrier_hz, opened_rate));
    }
    return {};
  }
  if (output_mode == "native_dsd") return {};
  if (output_mode == "dop" || output_mode == "decimated_pcm") {
    return Error(fmt::format("DSD test (native {}) requires native DSD to the DAC; got {} instead.", expected.name,
                             output_mode));
  }
  return Error(fmt::format("DSD test (native {}) requires native DSD output; got {}.", expected.name, output_mode));
}

namespace post_open {

Status apply_exclusive_dsd_test_verify_after_open(local_output::ExclusiveAudioEngine& engine, std::uint8_t test_method,
                                                  std::uint8_t test_tier, std::string_view dac_name,
                                                  std::string_view device_label) {
  if (test_method == kNoTestTone) return {};
  const auto state = engine.get_state();
  const auto verified = verify_dsd_test_tone_tier(test_method == 1, test_tier, state.dsd_output_mode, state.sample_rate);
  if (verified) {
    CORVANE_LOG_INFO(kTarget, "[DsdVerify] tier verified dac_name=\"{}\" mode={} rate={}", dac_name,
                     state.dsd_output_mode, state.sample_rate);
    return {};
  }
  (void)engine.stop();
  CORVANE_LOG_WARN(kTarget, "[DsdVerify] tier rejected dac_name=\"{}\" reason={}", dac_name, verified.error().message);
  return Error(fmt::format("Could not open \"{}\" in exclusive mode. {}", device_label, verified.error().message));
}

}  // namespace post_open

}  // namespace corvane::dsd_honest_verification
