#pragma once
// The one-poll verdict of a SetNext hand-off verification, and what the web view and the
// diagnostic log are told about each armed boundary.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "playback/queued_setnext.hpp"
#include "transport/boundary_verifications.hpp"
#include "model/renderer.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::transport {
class TransportAreas;
}

namespace corvane::setnext_boundary {

struct BoundaryPollSnapshot {
  std::string transport_state;
  std::string track_uri;
  std::optional<std::string> track_title;
};

enum class BoundaryPollVerdict { Pending, DeviceAdvanced, GiveUp };
enum class BoundaryOutcome { HandoffOk, Nudged, FellBack };

// "handoff_ok", "nudged", "fell_back".
std::string_view outcome_name(BoundaryOutcome outcome);

BoundaryPollSnapshot snapshot_from_poll(std::string_view transport_state, const soap::PositionInfo& position);

// Whether the device URI names the queued URI: equal trimmed, one the tail of the other when
// either has no proxy session id, or the same session id.
bool device_uri_matches_queued(std::string_view device_uri, std::string_view queued_uri);

BoundaryPollVerdict evaluate_boundary_poll_for_device(const BoundaryPollSnapshot& snapshot,
                                                      std::string_view queued_next_uri,
                                                      const std::optional<std::string>& queued_title,
                                                      std::uint64_t elapsed_ms, std::uint64_t limit_ms,
                                                      std::string_view manufacturer, std::string_view model,
                                                      std::string_view name);

// "renderer-position-changed" with `setnextOwner` "device".
void emit_device_advanced_position(transport::TransportAreas& listener, std::string_view renderer_id,
                                   std::string_view transport_state, const soap::PositionInfo& position);

// The outcome event, then the coverage count.
void emit_boundary_outcome_beacon(transport::TransportAreas& listener, std::string_view renderer_id,
                                  BoundaryOutcome outcome, bool setnext_armed, std::optional<std::string_view> detail);

namespace beacons {

// The outcome event alone.
void emit_boundary_outcome_beacon(transport::TransportAreas& listener, std::string_view renderer_id,
                                  BoundaryOutcome outcome, bool setnext_armed, std::optional<std::string_view> detail);

}  // namespace beacons

}  // namespace corvane::setnext_boundary
