#pragma once
// The catalogue-initialisation gate of the engine handle: closed until the engine has opened and the
// catalogue can be browsed, open for browsing after that, or settled as unavailable when the
// engine came up degraded or not at all. Readers treat every state other than closed as open.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvane::local_library::catalog_init_gate {

enum class GateState : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };

// The gate's state and its waiters; the engine handle holds the one the functions below use.
struct Gate {
  std::atomic<std::uint8_t> state{0};
  std::mutex mutex;  // pairs with `changed`; the state itself is atomic
  std::condition_variable changed;
};

GateState state();
bool is_open();

// Stores the state and wakes every waiter.
void set_and_wake(GateState next);
// Stores the state without waking anyone (used when the gate closes again).
void set_quietly(GateState next);

// Waits until the gate leaves `Pending`, at most `limit`; answers whether it is open.
bool wait_open_for(std::chrono::milliseconds limit);

}  // namespace corvane::local_library::catalog_init_gate
