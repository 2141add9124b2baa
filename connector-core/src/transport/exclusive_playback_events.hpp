#pragma once
// What the web view shows when a track starts, or fails to start, on the computer's own output
// in exclusive mode: the output format and the zone badge (exclusive device, or the shared
// system mixer as a fallback, with the pending reason, reported once).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::transport_events::exclusive_playback_events {

// {"outputMode", "honestBadge", "wasapiShared", "fallbackReason"}.
nlohmann::json exclusive_zone_badge_payload(bool shared_fallback, const std::optional<std::string>& reason);

// The pending badge reason is taken from the exclusive output of `areas`, where it has one.
void emit_exclusive_playback_started(transport::TransportAreas& areas, std::string_view renderer_id,
                                     std::uint32_t sample_rate, std::uint32_t bit_depth, bool format_transition,
                                     bool shared_fallback);
void emit_exclusive_playback_start_failed(transport::TransportAreas& areas,
                                          std::string_view renderer_id, std::string_view reason,
                                          std::uint32_t sample_rate, std::uint32_t bit_depth, bool format_transition,
                                          bool shared_fallback);
// What a start event shows: the format opened and the flags of the engine's open report.
struct StartFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 0;
  bool format_transition = false;
  bool shared_fallback = false;
};
// `requested` (with both flags false), where the engine's pending open report (JSON with
// "sampleRate", "bitDepth", "formatTransition", "sharedFallback") replaces the rate and depth
// and gives the flags.
StartFormat start_format_of(const std::optional<std::string>& open_report, std::uint32_t requested_rate,
                            std::uint32_t requested_bits);

// The evidence monitor's form: rate, depth and flags from the engine's pending open report
// (JSON with "sampleRate", "bitDepth", "formatTransition", "sharedFallback"), zero or false
// when it has none.
void emit_exclusive_playback_start_failed_with_report(transport::TransportAreas& areas,
                                                      std::string_view renderer_id, std::string_view reason,
                                                      const std::optional<std::string>& open_report);

}  // namespace corvane::transport_events::exclusive_playback_events
