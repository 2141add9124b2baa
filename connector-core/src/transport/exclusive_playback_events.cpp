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

void emit_exclusive_playback_start_failed_with_report(transport::TransportAreas& areas,
                                                      std::string_view renderer_id, std::string_view reason,
                                                      const std::optional<std::string>& open_report) {
  nlohmann::json report = nlohmann::json::object();
  if (open_report) {
    if (auto parsed = json::parse_strict(*open_report); parsed && parsed->is_object()) report = std::move(*parsed);
  }
  const auto number = [&report](const char* key) -> std::uint32_t {
    const auto found = report.find(key);
    return found != report.end() && found->is_number_unsigned() ? found->get<std::uint32_t>() : 0;
  };
  const auto flag = [&report](const char* key) {
    const auto found = report.find(key);
    return found != report.end() && found->is_boolean() && found->get<bool>();
  };
  emit_exclusive_playback_start_failed(areas, renderer_id, reason, number("sampleRate"), number("bitDepth"),
                                       flag("formatTransition"), flag("sharedFallback"));
}

}  // namespace corvane::transport_events::exclusive_playback_events
