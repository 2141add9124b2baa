#pragma once
// The track a renderer has queued with SetNextAVTransportURI, the one-poll verdict of a
// hand-off verification, and what the web view and the diagnostic log are told about each
// armed boundary.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "advance/boundary_verifications.hpp"
#include "model/renderer.hpp"
#include "renderers/upnp/transport_queries.hpp"

namespace corvane::transport {
class TransportAreas;
}
namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::setnext_boundary {

struct QueuedSetNext {
  // The track's own address; the next URI when the record holds none or an empty one.
  std::string track_uri;
  // The URI handed to the renderer; never empty in a rebuilt record.
  std::string next_uri;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::string album;
  std::optional<std::string> art_url;
  // Carried unchanged into a re-play request; 6 when the record holds none.
  std::uint32_t track_param_code = 6;
  std::uint32_t duration_secs = 0;

  bool operator==(const QueuedSetNext&) const = default;
};

// Rebuilds the queued track from the renderer record's queued-next fields; nothing is queued
// when queued_next_uri is absent or empty.
std::optional<QueuedSetNext> queued_setnext_from(const renderer::Renderer& renderer);

// Empties the record's eight queued-next fields; call under the state lock.
void clear_queued_fields(renderer::Renderer& renderer);

// Under the state lock: nothing is queued any more for the renderer. A renderer gone from the
// registry, or a poisoned lock, changes nothing.
void clear_queued_setnext(app_state_lock::AppStateLock& state, std::string_view renderer_id);

// A copy of the renderer's queued track; nothing when the lock is poisoned, the renderer is
// unknown or nothing is queued.
std::optional<QueuedSetNext> read_queued_setnext(app_state_lock::AppStateLock& state, std::string_view renderer_id);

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
