#include "transport/advance_owner_state.hpp"

namespace corvane::advance_owner {
namespace {

template <typename Value>
using RendererMap = PoisonMutex<std::map<std::string, Value, std::less<>>>;

template <typename Value>
std::optional<Value> take_renderer_entry(RendererMap<Value>& map, std::string_view renderer_id) {
  auto guard = map.lock();
  if (guard.was_poisoned()) return std::nullopt;
  const auto found = guard->find(renderer_id);
  if (found == guard->end()) return std::nullopt;
  Value value = std::move(found->second);
  guard->erase(found);
  return value;
}

template <typename Value>
void put_renderer_entry(RendererMap<Value>& map, std::string_view renderer_id, Value value) {
  auto guard = map.lock();
  if (guard.was_poisoned()) return;
  guard->insert_or_assign(std::string(renderer_id), std::move(value));
}

}  // namespace

void AdvanceOwnerState::set_context(std::string_view renderer_id, bool gapless_setnext_active, bool setnext_armed) {
  put_renderer_entry(contexts_, renderer_id, AdvanceContext{gapless_setnext_active, setnext_armed});
}

std::pair<bool, bool> AdvanceOwnerState::context_for(std::string_view renderer_id) {
  auto guard = contexts_.lock();
  if (guard.was_poisoned()) return {false, false};
  const auto found = guard->find(renderer_id);
  if (found == guard->end()) return {false, false};
  return {found->second.gapless_setnext_active, found->second.setnext_armed};
}

void AdvanceOwnerState::clear_context(std::string_view renderer_id) {
  (void)take_renderer_entry(contexts_, renderer_id);
}

std::optional<StallWatchdogCell> AdvanceOwnerState::take_stall_cell(std::string_view renderer_id) {
  return take_renderer_entry(stall_watchdogs_, renderer_id);
}

void AdvanceOwnerState::put_stall_cell(std::string_view renderer_id, StallWatchdogCell cell) {
  put_renderer_entry(stall_watchdogs_, renderer_id, std::move(cell));
}

void AdvanceOwnerState::reset_stall_watchdog(std::string_view renderer_id) {
  (void)take_renderer_entry(stall_watchdogs_, renderer_id);
}

}  // namespace corvane::advance_owner
