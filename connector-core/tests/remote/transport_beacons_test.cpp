#include <gtest/gtest.h>

#include "remote/transport_beacons.hpp"

namespace corvane::local_transport_http {
namespace {

using std::chrono::seconds;

struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  TransportBeaconCap::Clock reader() {
    return [this] { return now; };
  }
};

TEST(TransportBeaconCap, one_beacon_per_reason_and_command_within_its_window) {
  struct Case {
    const char* command;
    seconds window;
  };
  for (const Case c : {Case{"get_volume", seconds(300)}, Case{"get_transport_info", seconds(300)},
                       Case{"play", seconds(60)}}) {
    ManualClock clock;
    TransportBeaconCap cap(clock.reader());
    EXPECT_TRUE(cap.should_emit("transport_command_failed", c.command)) << c.command;
    clock.now += c.window - seconds(1);
    EXPECT_FALSE(cap.should_emit("transport_command_failed", c.command)) << c.command;
    EXPECT_TRUE(cap.should_emit("zelto_ws_transport_command", c.command)) << c.command;
    clock.now += seconds(1);
    EXPECT_TRUE(cap.should_emit("transport_command_failed", c.command)) << c.command;
  }
}

TEST(TransportBeaconCap, names_outside_the_list_share_one_key) {
  ManualClock clock;
  TransportBeaconCap cap(clock.reader());
  EXPECT_TRUE(cap.should_emit("zelto_ws_transport_command", "x1"));
  for (int i = 2; i < 200; ++i) {
    EXPECT_FALSE(cap.should_emit("zelto_ws_transport_command", "x" + std::to_string(i)));
  }
  EXPECT_EQ(cap.key_count(), 1u);
}

// A failed command counts against the cap it is written with: another program's cap (or a
// test's) still lets its first one through.
TEST(TransportBeaconCap, a_failure_counts_only_against_the_cap_it_is_written_with) {
  ManualClock clock;
  TransportBeaconCap written(clock.reader());
  TransportBeaconCap other(clock.reader());
  emit_transport_command_failed(written, 2, "play", "renderer gone");
  EXPECT_EQ(written.key_count(), 1u);
  EXPECT_FALSE(written.should_emit("transport_command_failed", "play"));
  EXPECT_EQ(other.key_count(), 0u);
  EXPECT_TRUE(other.should_emit("transport_command_failed", "play"));
}

TEST(TransportBeaconLabel, outside_names_are_escaped_and_cut) {
  EXPECT_EQ(beacon_command_label("set_volume"), "set_volume");
  EXPECT_EQ(beacon_command_label("evil\n[Transport] forged"), "evil\\x0a[Transport] forged");
  EXPECT_EQ(beacon_command_label(std::string(500, 'a')).size(), kUnlistedCommandLabelBytes);
  EXPECT_EQ(beacon_cap_key("r", "play"), "r:play");
  EXPECT_EQ(beacon_cap_key("r", "anything"), beacon_cap_key("r", "else"));
}

}  // namespace
}  // namespace corvane::local_transport_http
