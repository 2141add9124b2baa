#include "local_library/catalog_init_gate.hpp"

#include "local_library/local_core_handle.hpp"

namespace corvane::local_library::catalog_init_gate {
namespace {

Gate& engine_init_gate() { return local_core_adapter::local_core_handle().init_gate; }

}  // namespace

GateState state() { return static_cast<GateState>(engine_init_gate().state.load()); }

bool is_open() { return state() != GateState::Pending; }

void set_and_wake(GateState next) {
  Gate& g = engine_init_gate();
  {
    std::lock_guard lock(g.mutex);
    g.state.store(static_cast<std::uint8_t>(next));
  }
  g.changed.notify_all();
}

void set_quietly(GateState next) {
  Gate& g = engine_init_gate();
  std::lock_guard lock(g.mutex);
  g.state.store(static_cast<std::uint8_t>(next));
}

bool wait_open_for(std::chrono::milliseconds limit) {
  Gate& g = engine_init_gate();
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, limit, [&] { return g.state.load() != 0; });
}

}  // namespace corvane::local_library::catalog_init_gate
