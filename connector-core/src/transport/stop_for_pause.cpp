#include "transport/stop_for_pause.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "model/device_profile_table.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::stop_for_pause {

PositionCell& PausePositions::cell(std::string_view renderer_id) {
  auto found = cells.find(renderer_id);
  if (found == cells.end()) found = cells.emplace(std::string(renderer_id), PositionCell{}).first;
  return found->second;
}

void note_rel_time(PausePositions& positions, std::string_view renderer_id, std::uint64_t rel_ms) {
  std::lock_guard lock(positions.mutex);
  positions.cell(renderer_id).last_rel_time_ms = rel_ms;
}

std::optional<std::uint64_t> latch_pause_position(PausePositions& positions, std::string_view renderer_id,
                                                  std::optional<std::uint64_t> explicit_ms) {
  std::lock_guard lock(positions.mutex);
  auto& cell = positions.cell(renderer_id);
  cell.pause_position_ms = explicit_ms ? explicit_ms : cell.last_rel_time_ms;
  return cell.pause_position_ms;
}

std::optional<std::uint64_t> latch_pause_position_from_avt(PausePositions& positions, const play_wire::PlayWire& wire,
                                                           std::string_view renderer_id,
                                                           const std::optional<std::string>& control_url) {
  std::optional<std::uint64_t> asked;
  if (control_url && !control_url->empty()) {
    if (auto position = wire.position_info(*control_url); position && position->rel_time_ms > 0) {
      asked = position->rel_time_ms;
    }
  }
  return latch_pause_position(positions, renderer_id, asked);
}

std::optional<std::uint64_t> take_pause_position_ms(PausePositions& positions, std::string_view renderer_id) {
  std::lock_guard lock(positions.mutex);
  return std::exchange(positions.cell(renderer_id).pause_position_ms, std::nullopt);
}

void clear_pause_position(PausePositions& positions, std::string_view renderer_id) {
  std::lock_guard lock(positions.mutex);
  positions.cell(renderer_id).pause_position_ms.reset();
}

}  // namespace corvane::stop_for_pause
