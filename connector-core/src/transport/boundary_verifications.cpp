#include "transport/boundary_verifications.hpp"

#include "transport/track_end_bookkeeping.hpp"

namespace corvane::setnext_boundary {

std::chrono::milliseconds verify_active_window() {
  return std::chrono::milliseconds(transport_events::boundary_window_ms(
      static_cast<std::uint64_t>(std::chrono::milliseconds(kVerifyActiveWindow).count())));
}

bool BoundaryVerifications::begin(std::string_view renderer_id) {
  auto guard = began_.lock();
  if (guard.was_poisoned() || guard->contains(renderer_id)) return false;
  guard->emplace(std::string(renderer_id), std::chrono::steady_clock::now());
  return true;
}

void BoundaryVerifications::end(std::string_view renderer_id) {
  auto guard = began_.lock();
  if (guard.was_poisoned()) return;
  if (const auto found = guard->find(renderer_id); found != guard->end()) guard->erase(found);
}

bool BoundaryVerifications::is_active(std::string_view renderer_id) {
  auto guard = began_.lock();
  if (guard.was_poisoned()) return false;
  const auto found = guard->find(renderer_id);
  if (found == guard->end()) return false;
  return std::chrono::steady_clock::now() - found->second < verify_active_window();
}

bool BoundaryVerifications::any_active() {
  auto guard = began_.lock();
  if (guard.was_poisoned()) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto window = verify_active_window();
  for (const auto& [renderer_id, began] : *guard) {
    if (now - began < window) return true;
  }
  return false;
}

}  // namespace corvane::setnext_boundary
