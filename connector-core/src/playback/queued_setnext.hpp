#pragma once
// The track a renderer has queued with SetNextAVTransportURI, as the renderer record's
// queued-next fields hold it: rebuilt, cleared, and read or cleared under the state lock. A
// play clears it, the transport commands and monitors read it, the track advance hands it over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/renderer.hpp"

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

}  // namespace corvane::setnext_boundary
