#pragma once
// Renderers paused by Stop lose their place in the track, so the position is remembered: per
// renderer the relative time the transport monitor saw last and the position latched when the
// renderer was paused. The read-back of the position that verifies the seek after resume, and
// the beacon written when a renderer ignored that seek, belong to the resume road's own header
// (renderers/upnp/avtransport_roads.hpp), included here.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "renderers/upnp/avtransport_roads.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::stop_for_pause {

struct PositionCell {
  std::optional<std::uint64_t> last_rel_time_ms;
  std::optional<std::uint64_t> pause_position_ms;
};

// The positions of every renderer; the program keeps one, in its transport runtime.
struct PausePositions {
  std::mutex mutex;
  std::map<std::string, PositionCell, std::less<>> cells;  // guarded by mutex

  // The renderer's cell, made empty on first use; the caller holds the mutex.
  PositionCell& cell(std::string_view renderer_id);
};

void note_rel_time(PausePositions& positions, std::string_view renderer_id, std::uint64_t rel_ms);
// Stores the explicit position, else the last noted one (nothing when none was noted).
std::optional<std::uint64_t> latch_pause_position(PausePositions& positions, std::string_view renderer_id,
                                                  std::optional<std::uint64_t> explicit_ms);
// Asks the renderer first; a failed query or a position of 0 falls back to the last noted one.
std::optional<std::uint64_t> latch_pause_position_from_avt(PausePositions& positions, const play_wire::PlayWire& wire,
                                                           std::string_view renderer_id,
                                                           const std::optional<std::string>& control_url);
std::optional<std::uint64_t> take_pause_position_ms(PausePositions& positions, std::string_view renderer_id);
void clear_pause_position(PausePositions& positions, std::string_view renderer_id);

}  // namespace corvane::stop_for_pause
