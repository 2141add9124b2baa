#pragma once
// Taking the refresh slot from a coroutine. Pulls in Asio: include it only from the
// networking .cpp files.

#include <cstdint>

#include "auth/auth_refresh_inflight.hpp"
#include "common/asio_runtime.hpp"

namespace corvane::auth::auth_refresh_inflight {

// Suspends, without holding a thread, until the slot is taken; returns the holder's generation.
inline runtime::asio::awaitable<std::uint64_t> acquire_refresh_slot(RefreshSlot& slot) {
  for (;;) {
    auto attempt = slot.try_acquire();
    if (attempt.generation) co_return *attempt.generation;
    co_await runtime::changed(attempt.releases);
  }
}

}  // namespace corvane::auth::auth_refresh_inflight
