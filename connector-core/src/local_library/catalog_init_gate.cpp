#include "local_library/catalog_init_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvane::local_library::catalog_init_gate {
namespace {

struct Gate {
  std::atomic<std::uint8_t> state{0};
  std::mutex mutex;  // pairs with `changed`; the state itself is atomic
  std::condition_variable changed;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

}  // namespace

GateState state() { return static_cast<GateState>(gate().state.load()); }

bool is_open() { return state() != GateState::Pending; }

void set_and_wake(GateState next) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.state.store(static_cast<std::uint8_t>(next));
  }
  g.changed.notify_all();
}

void set_quietly(GateState next) {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  g.state.store(static_cast<std::uint8_t>(next));
}

bool wait_open_for(std::chrono::milliseconds limit) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, limit, [&] { return g.state.load() != 0; });
}

}  // namespace corvane::local_library::catalog_init_gate
