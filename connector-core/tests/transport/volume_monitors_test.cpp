// The volume monitors a program runs: one per renderer id, held by the program's transport
// runtime, a new one for an id ending the one before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/transport_test_support.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/volume_monitors.hpp"

namespace corvane::raat {
namespace {

using namespace std::chrono_literals;

// A monitor body that counts its rounds and asks for the next one soon.
MonitorRound counting_rounds(const std::shared_ptr<std::atomic<int>>& rounds) {
  return [rounds](const transport_tasks::TaskHandle&) -> std::optional<std::chrono::milliseconds> {
    ++*rounds;
    return 5ms;
  };
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(VolumeMonitors, a_monitor_is_its_programs_and_a_new_one_for_the_id_ends_the_one_before) {
  const auto transport = transport::transport_without_parts();
  const auto state = transport_test::make_state(transport);
  const auto other = transport_test::make_state();
  auto& monitors = transport::runtime_of(*state).volume_monitors;
  const auto first = std::make_shared<std::atomic<int>>(0);
  spawn_volume_monitor(state, transport->task_runtime(), "vm-renderer", "UPnP", counting_rounds(first));
  ASSERT_TRUE(eventually([&] { return first->load() > 1; }));
  EXPECT_TRUE(monitors.monitor_active("vm-renderer"));
  EXPECT_FALSE(transport::runtime_of(*other).volume_monitors.monitor_active("vm-renderer"));

  const auto second = std::make_shared<std::atomic<int>>(0);
  spawn_volume_monitor(state, transport->task_runtime(), "vm-renderer", "UPnP", counting_rounds(second));
  ASSERT_TRUE(eventually([&] { return second->load() > 1; }));
  const int first_rounds = first->load();
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(first->load(), first_rounds + 1) << "the earlier monitor still runs";
  EXPECT_EQ(monitors.active_count(), 1u);
  EXPECT_TRUE(monitors.cancel("vm-renderer"));
}

std::uint64_t unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A user setting the volume holds back the RAAT monitors of that program alone, for 3000 ms
// from the set.
TEST(VolumeMonitors, a_volume_set_holds_back_its_own_programs_monitors_for_three_seconds) {
  const auto state = transport_test::make_state();
  const auto other = transport_test::make_state();
  auto& monitors = transport::runtime_of(*state).volume_monitors;
  const std::uint64_t before = unix_now_ms();
  EXPECT_FALSE(monitors.volume_set_active(before));
  monitors.mark_volume_set_active();
  const std::uint64_t after = unix_now_ms();
  EXPECT_TRUE(monitors.volume_set_active(after));
  EXPECT_TRUE(monitors.volume_set_active(before + 2999));
  EXPECT_FALSE(monitors.volume_set_active(after + 3000));
  EXPECT_FALSE(transport::runtime_of(*other).volume_monitors.volume_set_active(after));
}

}  // namespace
}  // namespace corvane::raat
