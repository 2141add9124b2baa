#include "transport/exclusive_playback_events.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::transport_events::exclusive_playback_events {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::exclusive_playback";

struct Badge {
  nlohmann::json payload;
  std::string output_mode;
  std::optional<std::string> reason;
};

Badge take_badge(transport::TransportAreas& areas, bool shared_fallback) {
  Badge badge;
  if (auto* output = areas.exclusive_output()) badge.reason = output->take_zone_badge_reason();
  badge.payload = exclusive_zone_badge_payload(shared_fallback, badge.reason);
  const auto& mode = badge.payload["outputMode"];
  badge.output_mode = mode.is_string() ? mode.get<std::string>() : std::string("exclusive");
  return badge;
}

nlohmann::json event_payload(std::string_view renderer_id, std::uint32_t sample_rate, std::uint32_t bit_depth,
                             bool format_transition, const nlohmann::json& badge) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["sampleRate"] = sample_rate;
  payload["bitDepth"] = bit_depth;
  payload["formatTransition"] = format_transition;
  for (const char* key : {"outputMode", "honestBadge", "wasapiShared", "fallbackReason"}) {
    payload[key] = badge.contains(key) ? badge[key] : nlohmann::json(nullptr);
  }
  return payload;
}

}  // namespace

nlohmann::json exclusive_zone_badge_payload(bool shared_fallback, const std::optional<std::string>& reason) {
  return nlohmann::json{{"outputMode", shared_fallback ? "shared" : "exclusive"},
                        {"honestBadge", shared_fallback},
                        {"wasapiShared", shared_fallback},
                        {"fallbackReason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

void emit_exclusive_playback_started(transport::TransportAreas& areas, std::string_view renderer_id,
                                     std::uint32_t sample_rate, std::uint32_t bit_depth, bool format_transition,
                                     bool shared_fallback) {
  const Badge badge = take_badge(areas, shared_fallback);
  CORVANE_LOG_INFO(kTarget,
                   "[ExclusivePlayback] playback_started renderer={} rate={} bits={} format_transition={} "
                   "outputMode={} fallbackReason={}",
                   renderer_id, sample_rate, bit_depth, format_transition, badge.output_mode,
                   badge.reason.value_or("-"));
  areas.event_delivery().emit_reload_safe("exclusive-playback-started",
                   event_payload(renderer_id, sample_rate, bit_depth, format_transition, badge.payload));
}

void emit_exclusive_playback_start_failed(transport::TransportAreas& areas,
                                          std::string_view renderer_id, std::string_view reason,
                                          std::uint32_t sample_rate, std::uint32_t bit_depth, bool format_transition,
                                          bool shared_fallback) {
  const Badge badge = take_badge(areas, shared_fallback);
  CORVANE_LOG_ERROR(kTarget,
                    "[ExclusivePlayback] playback_start_failed renderer={} reason={} rate={} bits={} "
                    "format_transition={} outputMode={}",
                    renderer_id, reason, sample_rate, bit_depth, format_transition, badge.output_mode);
  nlohmann::json payload = event_payload(renderer_id, sample_rate, bit_depth, format_transition, badge.payload);
  payload["reason"] = std::string(reason);
  diagnostic_log::log("error", "exclusive", "Exclusive playback failed to start", payload);
  payload["suppressWallClockAdvance"] = true;
  areas.event_delivery().emit_reload_safe("exclusive-playback-start-failed", payload);
}

StartFormat start_format_of(const std::optional<std::string>& open_report, std::uint32_t requested_rate,
                            std::uint32_t requested_bits) {
  StartFormat format{requested_rate, requested_bits, false, false};
  if (!open_report) return format;
  const auto parsed = json::parse_strict(*open_report);
  if (!parsed || !parsed->is_object()) return format;
  const auto number = [&](const char* key, std::uint32_t fallback) -> std::uint32_t {
    const auto found = parsed->find(key);
    return found != parsed->end() && found->is_number_unsigned() ? found->get<std::uint32_t>() : fallback;
  };
  const auto flag = [&](const char* key) {
    const auto found = parsed->find(key);
    return found != parsed->end() && found->is_boolean() && found->get<bool>();
  };
  format.sample_rate = number("sampleRate", requested_rate);
  format.bit_depth = number("bitDepth", requested_bits);
  format.format_transition = flag("formatTransition");
  format.shared_fallback = flag("sharedFallback");
  return format;
}

void emit_exclusive_playback_start_failed_with_report(transport::TransportAreas& areas,
                                                      std::string_view renderer_id, std::string_view reason,
                                                      const std::optional<std::string>& open_report) {
  const StartFormat format = start_format_of(open_report, 0, 0);
  emit_exclusive_playback_start_failed(areas, renderer_id, reason, format.sample_rate, format.bit_depth,
                                       format.format_transition, format.shared_fallback);
}

}  // namespace corvane::transport_events::exclusive_playback_events
