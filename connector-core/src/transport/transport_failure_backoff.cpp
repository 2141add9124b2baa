#include "transport/transport_failure_backoff.hpp"

#include <algorithm>

namespace corvane::active_zone_heal {

std::optional<std::uint64_t> TransportFailureBackoff::backoff_ms(std::string_view renderer_id,
                                                                 std::string_view command) {
  auto map = failures_.lock();
  if (map.was_poisoned()) return std::nullopt;
  const auto found = map->find({std::string(renderer_id), std::string(command)});
  if (found == map->end() || found->second == 0) return std::nullopt;
  const std::uint64_t wait = 500ull << (std::min<std::uint32_t>(found->second, 4) - 1);
  return std::min<std::uint64_t>(wait, 1000);
}

void TransportFailureBackoff::note_failure(std::string_view renderer_id, std::string_view command) {
  auto map = failures_.lock();
  if (map.was_poisoned()) return;
  (*map)[{std::string(renderer_id), std::string(command)}] += 1;
}

void TransportFailureBackoff::clear(std::string_view renderer_id, std::string_view command) {
  auto map = failures_.lock();
  if (map.was_poisoned()) return;
  map->erase({std::string(renderer_id), std::string(command)});
}

}  // namespace corvane::active_zone_heal
