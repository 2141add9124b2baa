#include "local_library/engine_handle/catalog_init_gate.hpp"

#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::catalog_init_gate {

GateState state(const local_core_adapter::LocalCoreHandle& core) {
  return static_cast<GateState>(core.init_gate.state.load());
}

bool is_open(const local_core_adapter::LocalCoreHandle& core) { return state(core) != GateState::Pending; }

void set_and_wake(local_core_adapter::LocalCoreHandle& core, GateState next) {
  Gate& g = core.init_gate;
  {
    std::lock_guard lock(g.mutex);
    g.state.store(static_cast<std::uint8_t>(next));
  }
  g.changed.notify_all();
}

void set_quietly(local_core_adapter::LocalCoreHandle& core, GateState next) {
  Gate& g = core.init_gate;
  std::lock_guard lock(g.mutex);
  g.state.store(static_cast<std::uint8_t>(next));
}

bool wait_open_for(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit) {
  Gate& g = core.init_gate;
  std::unique_lock lock(g.mutex);
  return g.changed.wait_for(lock, limit, [&] { return g.state.load() != 0; });
}

}  // namespace corvane::local_library::catalog_init_gate
