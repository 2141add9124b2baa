#include "playback/play_neighbours.hpp"

#include "common/installed_hooks.hpp"

namespace corvane::play_neighbours {
namespace {

InstalledHooks<Neighbours>& installed() {
  static InstalledHooks<Neighbours> hooks;
  return hooks;
}

}  // namespace

void install(Neighbours neighbours) { installed().install(std::move(neighbours)); }

std::shared_ptr<const Neighbours> current() { return installed().current(); }

}  // namespace corvane::play_neighbours
