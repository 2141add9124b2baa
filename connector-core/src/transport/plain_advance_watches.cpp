#include "transport/plain_advance_watches.hpp"

namespace corvane::plain_advance_confirm {

void PlainAdvanceWatches::put(GenerationMap& map, std::string_view renderer_id, std::uint64_t generation) {
  auto guard = map.lock();
  if (guard.was_poisoned()) return;
  (*guard)[std::string(renderer_id)] = generation;
}

std::optional<std::uint64_t> PlainAdvanceWatches::take(GenerationMap& map, std::string_view renderer_id) {
  auto guard = map.lock();
  if (guard.was_poisoned()) return std::nullopt;
  const auto found = guard->find(renderer_id);
  if (found == guard->end()) return std::nullopt;
  const auto generation = found->second;
  guard->erase(found);
  return generation;
}

std::uint64_t PlainAdvanceWatches::mark_pending(std::string_view renderer_id) {
  const std::uint64_t generation = next_generation_.fetch_add(1);
  put(pending_, renderer_id, generation);
  return generation;
}

std::optional<std::uint64_t> PlainAdvanceWatches::take_pending(std::string_view renderer_id) {
  return take(pending_, renderer_id);
}

std::uint64_t PlainAdvanceWatches::begin_watch(std::string_view renderer_id) {
  const std::uint64_t generation = next_generation_.fetch_add(1);
  put(watches_, renderer_id, generation);
  return generation;
}

bool PlainAdvanceWatches::is_current_watch(std::string_view renderer_id, std::uint64_t generation) {
  auto guard = watches_.lock();
  if (guard.was_poisoned()) return false;
  const auto found = guard->find(renderer_id);
  return found != guard->end() && found->second == generation;
}

void PlainAdvanceWatches::cancel(std::string_view renderer_id) {
  (void)take(pending_, renderer_id);
  (void)take(watches_, renderer_id);
}

}  // namespace corvane::plain_advance_confirm
