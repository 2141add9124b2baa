#include "registry/discovery_stability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/device_profile_table.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::discovery_stability {
namespace {

using namespace std::chrono_literals;

enum Step { F, L };

// Records the steps at the given offsets (seconds from the first step).
void record_steps(DiscoveryStability& stability, const std::string& id, time::VirtualClock& clock,
                  const std::vector<std::pair<int, Step>>& steps) {
  int at = 0;
  for (const auto& [offset, step] : steps) {
    clock.advance(std::chrono::seconds(offset - at));
    at = offset;
    if (step == F) stability.record_device_found(id, clock);
    else stability.record_device_lost(id, clock);
  }
}

// Found once, then `cycles` lost/found pairs one second apart: unstable from the fourth.
void flap(DiscoveryStability& stability, const std::string& id, time::VirtualClock& clock, int cycles) {
  stability.record_device_found(id, clock);
  for (int i = 0; i < cycles; ++i) {
    clock.advance(1s);
    stability.record_device_lost(id, clock);
    clock.advance(1s);
    stability.record_device_found(id, clock);
  }
}

TEST(FlapCounting, cycles_are_adjacent_lost_found_pairs_inside_the_ten_minute_window) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, Step>> steps;
    bool unstable;
  };
  const std::vector<Case> cases = {
      {"four cycles", {{0, F}, {1, L}, {2, F}, {3, L}, {4, F}, {5, L}, {6, F}, {7, L}, {8, F}}, true},
      {"three cycles", {{0, F}, {1, L}, {2, F}, {3, L}, {4, F}, {5, L}, {6, F}}, false},
      // Two losses in a row and a return are one cycle, so this holds three.
      {"double loss", {{0, L}, {1, L}, {2, F}, {3, L}, {4, F}, {5, L}, {6, F}}, false},
      {"double loss then a fourth", {{0, L}, {1, L}, {2, F}, {3, L}, {4, F}, {5, L}, {6, F}, {7, L}, {8, F}}, true},
      {"found then lost is none", {{0, F}, {1, L}, {2, F}, {3, L}, {4, F}, {5, L}, {6, F}, {7, F}, {8, L}}, false},
      // The oldest loss is 601 s old when the last return is recorded: it leaves the count.
      {"spread past the window", {{0, L}, {1, F}, {200, L}, {201, F}, {400, L}, {401, F}, {601, L}, {602, F}}, false},
      // Exactly 600 s old still counts.
      {"window boundary", {{0, L}, {0, F}, {200, L}, {200, F}, {400, L}, {400, F}, {599, L}, {600, F}}, true},
  };
  for (const auto& test_case : cases) {
    time::VirtualClock clock;
    DiscoveryStability stability;
    const std::string id = "flap-count-" + test_case.name;
    record_steps(stability, id, clock, test_case.steps);
    EXPECT_EQ(stability.is_unstable(id), test_case.unstable) << test_case.name;
  }
}

TEST(FlapCounting, emitted_lists_count_the_renderers_that_left_and_came_back) {
  time::VirtualClock clock;
  DiscoveryStability stability;
  const std::unordered_set<std::string> with_both = {"uuid:steady", "uuid:flappy"};
  const std::unordered_set<std::string> steady_only = {"uuid:steady"};
  stability.record_emitted_list(with_both, clock);
  for (int cycle = 0; cycle < 4; ++cycle) {
    clock.advance(1s);
    stability.record_emitted_list(steady_only, clock);
    // The same list again records no transition.
    stability.record_emitted_list(steady_only, clock);
    clock.advance(1s);
    stability.record_emitted_list(with_both, clock);
  }
  EXPECT_TRUE(stability.is_unstable("uuid:flappy"));
  EXPECT_FALSE(stability.is_unstable("uuid:steady"));
  // Another program's records (another shared state) saw none of it.
  EXPECT_FALSE(DiscoveryStability().is_unstable("uuid:flappy"));
}

TEST(ProbeBackoff, fourth_cycle_backs_off_sixty_seconds_and_each_further_transition_escalates) {
  time::VirtualClock clock;
  DiscoveryStability stability;
  const std::string id = "backoff-escalation";
  flap(stability, id, clock, 4);
  EXPECT_TRUE(stability.is_unstable(id));
  clock.advance(59s);
  EXPECT_TRUE(stability.is_in_backoff(id, clock));
  clock.advance(1s);
  EXPECT_FALSE(stability.is_in_backoff(id, clock));

  // Still four cycles in the window: level 2, 120 s from this moment.
  stability.record_device_lost(id, clock);
  clock.advance(119s);
  EXPECT_TRUE(stability.is_in_backoff(id, clock));
  clock.advance(1s);
  EXPECT_FALSE(stability.is_in_backoff(id, clock));

  // Once the cycles have aged out of the window, a transition no longer restarts the back-off.
  clock.advance(600s);
  stability.record_device_found(id, clock);
  EXPECT_FALSE(stability.is_in_backoff(id, clock));
  EXPECT_TRUE(stability.is_unstable(id));  // only successful probes make it stable again
}

TEST(ProbeBackoff, back_off_grows_with_the_level_up_to_five_minutes) {
  const std::vector<std::chrono::seconds> delays = {60s, 120s, 240s, 300s, 300s, 300s, 300s};
  for (std::size_t level = 1; level <= delays.size(); ++level) {
    time::VirtualClock clock;
    DiscoveryStability stability;
    const std::string id = "backoff-level-" + std::to_string(level);
    flap(stability, id, clock, 4);
    for (std::size_t extra = 1; extra < level; ++extra) {
      if (extra % 2 == 1) stability.record_device_lost(id, clock);
      else stability.record_device_found(id, clock);
    }
    clock.advance(delays[level - 1] - 1s);
    EXPECT_TRUE(stability.is_in_backoff(id, clock)) << level;
    clock.advance(1s);
    EXPECT_FALSE(stability.is_in_backoff(id, clock)) << level;
  }
}

TEST(ProbeBackoff, a_renderer_at_level_three_needs_three_successful_probes_to_be_stable) {
  time::VirtualClock clock;
  DiscoveryStability stability;
  const std::string id = "backoff-step-down";
  flap(stability, id, clock, 4);
  stability.record_device_lost(id, clock);
  stability.record_device_found(id, clock);  // level 3, 240 s
  stability.record_probe_failure(id, "connect: Connection refused (os error 111)");
  EXPECT_EQ(stability.snapshot_for_renderer(id),
            (std::pair<bool, std::optional<std::string>>{true, "connection_refused"}));

  stability.clear_probe_success(id);
  EXPECT_EQ(stability.snapshot_for_renderer(id), (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
  stability.clear_probe_success(id);
  EXPECT_TRUE(stability.is_unstable(id));
  EXPECT_TRUE(stability.is_in_backoff(id, clock));
  stability.clear_probe_success(id);
  EXPECT_FALSE(stability.is_unstable(id));
  EXPECT_FALSE(stability.is_in_backoff(id, clock));

  // The history went with it: three new cycles are not enough again.
  for (int i = 0; i < 3; ++i) {
    stability.record_device_lost(id, clock);
    stability.record_device_found(id, clock);
  }
  EXPECT_FALSE(stability.is_unstable(id));
}

TEST(ProbeFailureKind, error_texts_classify_first_match_winning) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Connection Timed Out", "timeout"},
      {"HTTP 503 from http://10.0.0.2/d.xml", "http_error"},
      {"status 503 (HTTP/1.1)", "network_error"},
      {"No route to host", "network_error"},
      {"connect: connection refused (os error 111)", "connection_refused"},
      {"target machine actively refused it", "connection_refused"},
      {"read timed out after reset by peer", "timeout"},
      {"Connection reset by peer", "connection_reset"},
      {"broken pipe", "connection_reset"},
      {"dns error: failed to lookup address", "dns_failure"},
      {"empty location", "missing_location"},
      {"location probe and unicast rescue failed", "network_error"},
      {"connection timeout or refused on :80", "timeout"},
      {"", "network_error"},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_probe_failure(text), kind) << text;
}

TEST(BackoffSummary, writes_at_most_once_a_minute_and_publishes_the_address) {
  const auto text_log = discovery_test::watch_text_log();
  const auto diagnostics = discovery_test::watch_diagnostic_log();
  time::VirtualClock clock;
  DiscoveryStability stability;
  const std::string id = "summary-rate";
  const std::string ip = "10.77.0.1";
  flap(stability, id, clock, 4);
  EXPECT_FALSE(stability.is_ip_in_backoff(ip, clock));  // in back-off, but never published

  stability.log_backoff_summary(id, "Rate Den", ip, clock);
  EXPECT_TRUE(stability.is_ip_in_backoff(ip, clock));
  clock.advance(30s);
  stability.log_backoff_summary(id, "Rate Den", ip, clock);
  clock.advance(31s);
  stability.log_backoff_summary(id, "Rate Den", ip, clock);  // 61 s after the first; back-off ran out at 60 s
  EXPECT_FALSE(stability.is_ip_in_backoff(ip, clock));

  const auto lines = text_log.lines_with("[DiscoveryStability] Rate Den @ 10.77.0.1 unstable");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("unstable — 4 flap cycles in 10m, keepalive=unknown backoff=60s"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("keepalive=unknown backoff=0s"), std::string::npos) << lines[1];

  const auto events = diagnostics.lines_with("Device unstable: Rate Den @ 10.77.0.1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("cat":"discovery","data":{"backoff_secs":60,"device_key":"summary-rate",)"
                           R"("flap_cycles":4,"hint":"Power-cycle the device and confirm it is on the same )"
                           R"(network as this computer.","ip":"10.77.0.1","keepalive_failure":"unknown"},)"
                           R"("level":"warn")"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[1].find(R"("backoff_secs":0,)"), std::string::npos) << events[1];
  EXPECT_EQ(stability.snapshot_for_renderer(id), (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
}

TEST(BackoffSummary, a_stable_renderer_writes_nothing) {
  const auto text_log = discovery_test::watch_text_log();
  time::VirtualClock clock;
  DiscoveryStability stability;
  stability.log_backoff_summary("summary-stable", "Calm Den", "10.77.0.2", clock);
  EXPECT_TRUE(text_log.lines_with("Calm Den").empty());
  EXPECT_FALSE(stability.is_ip_in_backoff("10.77.0.2", clock));
}

device_profile::DeviceProfile profile_of(std::string_view manufacturer, std::string_view model,
                                         std::string_view name) {
  return device_profile::match_device_profile({.manufacturer = manufacturer, .model = model, .name = name, .id = {}});
}

TEST(UnseenGrace, the_makers_renderers_get_ninety_seconds_from_the_first_miss) {
  const auto quentra_q5 = profile_of("", "", "Quentra Q5");
  time::VirtualClock clock;
  DiscoveryStability stability;
  const std::string key = unseen_key(" 10.78.0.1\t", " uuid:grace-1 ");
  EXPECT_EQ(key, "10.78.0.1@uuid:grace-1");
  EXPECT_TRUE(stability.unseen_grace_elapsed(key, quentra_q5, clock));  // never marked

  stability.mark_renderer_unseen(key, clock);
  clock.advance(60s);
  stability.mark_renderer_unseen(key, clock);  // does not move the mark
  EXPECT_FALSE(stability.unseen_grace_elapsed(key, quentra_q5, clock));
  clock.advance(29s);
  EXPECT_FALSE(stability.unseen_grace_elapsed(key, quentra_q5, clock));
  clock.advance(1s);
  EXPECT_TRUE(stability.unseen_grace_elapsed(key, quentra_q5, clock));

  stability.clear_renderer_unseen(key);
  stability.mark_renderer_unseen(key, clock);
  EXPECT_FALSE(stability.unseen_grace_elapsed(key, profile_of("Quentra Audio", "", "Living Room"), clock));
  EXPECT_TRUE(stability.unseen_grace_elapsed(key, profile_of("Sonos", "Sonos One", "Living Room"), clock));
}

}  // namespace
}  // namespace corvane::discovery_stability
