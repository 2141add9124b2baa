#include "auth/auth_refresh_inflight_asio.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

namespace corvane::auth::auth_refresh_inflight {
namespace {

namespace asio = runtime::asio;
using namespace std::chrono_literals;

// Three refreshes on one thread: the waiting ones must suspend, not block it, or the holder
// could never finish.
TEST(RefreshSlotAwait, coroutines_on_one_thread_take_the_slot_in_turn) {
  RefreshSlot slot;
  asio::io_context context;
  std::vector<int> order;
  int holding = 0;
  int most_at_once = 0;
  for (int id = 0; id < 3; ++id) {
    asio::co_spawn(
        context,
        [&, id]() -> asio::awaitable<void> {
          const auto generation = co_await acquire_refresh_slot(slot);
          most_at_once = std::max(most_at_once, ++holding);
          order.push_back(id);
          co_await runtime::sleep_for(10ms);
          --holding;
          slot.release_if_owner(generation);
        },
        asio::detached);
  }
  context.run_for(5s);
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(slot.in_flight());
}

}  // namespace
}  // namespace corvane::auth::auth_refresh_inflight
