#include "playback/play_neighbours.hpp"

#include <mutex>

namespace corvane::play_neighbours {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Neighbours> neighbours = std::make_shared<const Neighbours>();  // guarded by mutex
};

Installed& installed() {
  static Installed slot;
  return slot;
}

}  // namespace

void install(Neighbours neighbours) {
  auto shared = std::make_shared<const Neighbours>(std::move(neighbours));
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.neighbours = std::move(shared);
}

std::shared_ptr<const Neighbours> current() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.neighbours;
}

}  // namespace corvane::play_neighbours
