#include "advance/setnext_boundary.hpp"

#include <nlohmann/json.hpp>

#include "advance/advance_owner.hpp"
#include "playback/boundary_machine.hpp"
#include "transport/gapless_coverage.hpp"
#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "proxy/streams.hpp"
#include "transport/track_end_bookkeeping.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::setnext_boundary {
namespace {

constexpr std::string_view kSetnextBoundaryTarget = "corvane_connector_core::setnext_boundary";

std::string_view trim(std::string_view text) { return ascii::trim(text); }

bool titles_match(std::string_view first, std::string_view second) {
  first = trim(first);
  second = trim(second);
  if (first.empty() || second.empty() || first.size() != second.size()) return false;
  return ascii::iequals(first, second);
}

}  // namespace

std::string_view outcome_name(BoundaryOutcome outcome) {
  switch (outcome) {
    case BoundaryOutcome::HandoffOk: return "handoff_ok";
    case BoundaryOutcome::Nudged: return "nudged";
    case BoundaryOutcome::FellBack: break;
  }
  return "fell_back";
}

BoundaryPollSnapshot snapshot_from_poll(std::string_view transport_state, const soap::PositionInfo& position) {
  return {std::string(transport_state), position.track_uri, position.title};
}

bool device_uri_matches_queued(std::string_view device_uri, std::string_view queued_uri) {
  device_uri = trim(device_uri);
  queued_uri = trim(queued_uri);
  if (device_uri.empty() || queued_uri.empty()) return false;
  if (device_uri == queued_uri) return true;
  const auto device_session = proxy::session_id_from_stream_url(device_uri);
  const auto queued_session = proxy::session_id_from_stream_url(queued_uri);
  if (!device_session || !queued_session) return device_uri.ends_with(queued_uri) || queued_uri.ends_with(device_uri);
  return *device_session == *queued_session;
}

BoundaryPollVerdict evaluate_boundary_poll_for_device(const BoundaryPollSnapshot& snapshot,
                                                      std::string_view queued_next_uri,
                                                      const std::optional<std::string>& queued_title,
                                                      std::uint64_t elapsed_ms, std::uint64_t limit_ms,
                                                      std::string_view manufacturer, std::string_view model,
                                                      std::string_view name) {
  const std::string& state = snapshot.transport_state;
  if (state == "PLAYING" || state == "TRANSITIONING") {
    if (device_uri_matches_queued(snapshot.track_uri, queued_next_uri)) return BoundaryPollVerdict::DeviceAdvanced;
    if (queued_title && snapshot.track_title && titles_match(*queued_title, *snapshot.track_title)) {
      return BoundaryPollVerdict::DeviceAdvanced;
    }
  }
  if (boundary_machine::should_defer_reissue_while_transitioning(state, elapsed_ms)) {
    CORVANE_LOG_DEBUG(kSetnextBoundaryTarget, "[SetNext boundary] deferring while TRANSITIONING maker={} model={} name={}",
                      manufacturer, model, name);
    return BoundaryPollVerdict::Pending;
  }
  if (state == "TRANSITIONING") limit_ms = 8000;
  if (state == "STOPPED") {
    if (elapsed_ms >= 300) return BoundaryPollVerdict::GiveUp;
    return elapsed_ms < limit_ms ? BoundaryPollVerdict::Pending : BoundaryPollVerdict::GiveUp;
  }
  return elapsed_ms < limit_ms ? BoundaryPollVerdict::Pending : BoundaryPollVerdict::GiveUp;
}

void emit_device_advanced_position(transport::TransportAreas& listener, std::string_view renderer_id,
                                   std::string_view transport_state, const soap::PositionInfo& position) {
  nlohmann::json payload = nlohmann::json::object();
  payload["rendererId"] = std::string(renderer_id);
  payload["relTimeSecs"] = static_cast<double>(position.rel_time_ms) / 1000.0;
  payload["trackDurationSecs"] = static_cast<double>(position.duration_ms) / 1000.0;
  payload["trackNumber"] = position.track;
  payload["trackUri"] = position.track_uri;
  payload["trackTitle"] = position.title ? nlohmann::json(*position.title) : nlohmann::json(nullptr);
  payload["trackArtist"] = position.artist ? nlohmann::json(*position.artist) : nlohmann::json(nullptr);
  payload["transportState"] = std::string(transport_state);
  payload["setnextOwner"] = "device";
  listener.event_delivery().emit_reload_safe("renderer-position-changed", payload);
}

void emit_boundary_outcome_beacon(transport::TransportAreas& listener, std::string_view renderer_id,
                                  BoundaryOutcome outcome, bool setnext_armed, std::optional<std::string_view> detail) {
  beacons::emit_boundary_outcome_beacon(listener, renderer_id, outcome, setnext_armed, detail);
  (void)listener.gapless_coverage().record_from_boundary_outcome(renderer_id, outcome_name(outcome), detail);
}

namespace beacons {

void emit_boundary_outcome_beacon(transport::TransportAreas& listener, std::string_view renderer_id,
                                  BoundaryOutcome outcome, bool setnext_armed, std::optional<std::string_view> detail) {
  nlohmann::json owner = nlohmann::json::object();
  advance_owner::beacons::fleet_advance_owner_beacon_fields(listener, owner, renderer_id, setnext_armed,
                                                            setnext_armed);
  nlohmann::json data = {{"event", "boundary_outcome"},
                         {"renderer_id", renderer_id},
                         {"outcome", outcome_name(outcome)},
                         {"setnext_armed", setnext_armed},
                         {"detail", detail ? nlohmann::json(*detail) : nlohmann::json(nullptr)},
                         {"advance_owner", owner}};
  CORVANE_LOG_INFO(kSetnextBoundaryTarget, "[SetNext boundary] outcome beacon renderer={} setnext_armed={} outcome={}", renderer_id,
                   setnext_armed, outcome_name(outcome));
  diagnostic_log::log("info", "playback", "boundary_outcome", data);
}

}  // namespace beacons

}  // namespace corvane::setnext_boundary
