#pragma once
// The catalogue-initialisation gate of the engine handle: closed until the engine has opened and the
// catalogue can be browsed, open for browsing after that, or settled as unavailable when the
// engine came up degraded or not at all. Readers treat every state other than closed as open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::catalog_init_gate {

enum class GateState : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// The gate's state and its waiters; each engine handle holds one.
struct Gate {
  std::atomic<std::uint8_t> state{0};
  std::mutex mutex;  // pairs with `changed`; the state itself is atomic
  std::condition_variable changed;
};

// The gate of the engine handle `core`.
GateState state(const local_core_adapter::LocalCoreHandle& core);
bool is_open(const local_core_adapter::LocalCoreHandle& core);

// Stores the state and wakes every waiter.
void set_and_wake(local_core_adapter::LocalCoreHandle& core, GateState next);
// Stores the state without waking anyone (used when the gate closes again).
void set_quietly(local_core_adapter::LocalCoreHandle& core, GateState next);

// Waits until the gate leaves `Pending`, at most `limit`; answers whether it is open.
bool wait_open_for(local_core_adapter::LocalCoreHandle& core, std::chrono::milliseconds limit);

}  // namespace corvane::local_library::catalog_init_gate
