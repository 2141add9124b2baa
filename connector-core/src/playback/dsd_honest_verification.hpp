#pragma once
// How DSD reaches the computer's own DAC — as DoP or decimated to PCM — and, for DSD test
// tones, the check after the device opened that the delivery really is the one the test asked
// for. A test that cannot be honoured is stopped and reported, never shown as passed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_output {
class ExclusiveAudioEngine;
}

namespace corvane::dsd_honest_verification {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

enum class DsdDeliveryMethod : std::uint8_t { Native = 0, Dop = 1 };
std::string_view to_string(DsdDeliveryMethod method);

struct DsdTier {
  std::string_view name;
  std::uint32_t dsd_rate_hz;
  std::uint32_t dop_carrier_hz;
};
// Tiers 0..3: DSD64, DSD128, DSD256, DSD512.
const DsdTier& tier(std::uint8_t index);

struct TestToneIntent {
  DsdDeliveryMethod method = DsdDeliveryMethod::Native;
  std::uint8_t tier = 0;
  bool operator==(const TestToneIntent&) const = default;
};

inline constexpr std::uint8_t kNoTestTone = 2;

struct LocalNativeDsdRouting {
  std::string fetch_url;
  std::uint32_t rate_hz = 0;
  std::uint8_t test_method = kNoTestTone;  // 0 native test tone, 1 DoP test tone, 2 none
  std::uint8_t test_tier = 0;
  bool is_dsd = false;
  bool use_dop = false;
};

// A DSD file name, a proxy session flagged DSD, a proxy session of a local DSD file, or else a
// DSD rate hint. A proxy session of a local file decides by the file's name alone.
bool is_dsd_stream(const SharedState& state, std::string_view url, std::uint32_t rate_hint);

// "/test-tone/dsd64|dsd128|dsd256" with an optional "method=dop" query piece.
std::optional<TestToneIntent> parse_test_tone_dsd_intent(std::string_view url);
// A DoP test tone is fetched as native DSD: DoP framing happens here.
std::string test_tone_dsf_fetch_url(std::string_view url);

LocalNativeDsdRouting resolve_local_native_dsd_routing(const SharedState& state, std::string_view url,
                                                       std::string_view device_name, std::uint32_t rate_hint,
                                                       bool force_pcm_for_dsd, bool caller_is_dsd);

// Success, or the reason the opened delivery does not honour the test.
Status verify_dsd_test_tone_tier(bool method_is_dop, std::uint8_t tier_index, std::string_view output_mode,
                                 std::uint32_t opened_rate);

namespace post_open {
// Nothing for ordinary plays; for a test tone whose delivery is rejected the engine is stopped
// and "Could not open \"{device_label}\" in exclusive mode. {reason}" returned.
Status apply_exclusive_dsd_test_verify_after_open(local_output::ExclusiveAudioEngine& engine, std::uint8_t test_method,
                                                  std::uint8_t test_tier, std::string_view dac_name,
                                                  std::string_view device_label);
}  // namespace post_open

}  // namespace corvane::dsd_honest_verification
