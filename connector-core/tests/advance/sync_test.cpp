#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "advance/sync.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

sync::SyncTarget target(std::string id) { return {id, "Room " + id, "upnp", "http://10.0.0.1/avt/" + id, "10.0.0.1"}; }

TEST(SyncOffsets, ticks_become_offsets_from_the_earliest_start) {
  const auto offsets = sync::calculate_offsets_from_ticks(
      {{"a", "A", 400, 2000}, {"b", "B", 900, 2000}, {"c", "C", 1250, 2000}});
  EXPECT_EQ(offsets, (sync::OffsetMap{{"a", 0}, {"b", 500}, {"c", 850}}));
  EXPECT_TRUE(sync::calculate_offsets_from_ticks({}).empty());
}

TEST(SyncOffsets, one_poll_gives_offsets_behind_the_furthest) {
  const auto offsets = sync::calculate_offsets({{"a", "A", "upnp", 12000, ""},
                                                {"b", "B", "upnp", 11800, ""},
                                                {"c", "C", "upnp", 12100, ""}});
  EXPECT_EQ(offsets, (sync::OffsetMap{{"a", 100}, {"b", 300}, {"c", 0}}));
}

TEST(SyncSchedule, slowest_starts_first_and_ties_keep_group_order) {
  const std::vector<sync::SyncTarget> group = {target("a"), target("b"), target("c"), target("d")};
  const auto schedule = sync::build_stagger_schedule({{"a", 0}, {"b", 500}, {"c", 850}, {"d", 850}}, group);
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  for (const auto& entry : schedule) rows.emplace_back(entry.target.renderer_id, entry.delay_ms);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 0}, {"d", 0}, {"b", 350}, {"a", 850}}));
  // A target without an offset counts as the quickest.
  const auto missing = sync::build_stagger_schedule({{"a", 300}}, {target("a"), target("z")});
  EXPECT_EQ(missing.back().target.renderer_id, "z");
  EXPECT_EQ(missing.back().delay_ms, 300u);
}

TEST(SyncProfiles, store_counts_measurements_and_touches_only_measured_targets) {
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  int saves = 0;
  sync::SyncWire wire;
  wire.save_profiles = [&](const state::DeviceSyncProfiles&) -> Status {
    ++saves;
    return {};
  };
  const std::vector<sync::SyncTarget> group = {target("a"), target("b")};
  EXPECT_FALSE(sync::all_targets_have_profiles(profiles, group));
  EXPECT_TRUE(sync::all_targets_have_profiles(profiles, {}));
  sync::store_offsets(profiles, {{"a", 120}}, group, wire);
  sync::store_offsets(profiles, {{"a", 80}, {"b", 0}}, group, wire);
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(profiles->profiles.profiles.at("a").measurement_count, 2u);
  EXPECT_EQ(profiles->profiles.profiles.at("a").offset_ms, 80u);
  EXPECT_EQ(profiles->profiles.profiles.at("b").measurement_count, 1u);
  EXPECT_EQ(profiles->profiles.profiles.at("a").display_name, "Room a");
  EXPECT_FALSE(profiles->profiles.profiles.at("a").last_measured.empty());
  EXPECT_TRUE(sync::all_targets_have_profiles(profiles, group));
  EXPECT_EQ(sync::read_offsets(profiles, group), (sync::OffsetMap{{"a", 80}, {"b", 0}}));
}

// The tick measurement on a clock of the test's own. Each renderer is measured on a thread of its
// own, so each thread keeps its own time from one start: a wait takes none, a read `read_takes`.
// A renderer reports `position` of the time since the start, read halfway through its request.
thread_local std::optional<std::chrono::steady_clock::time_point> virtual_now;
const auto kVirtualStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

sync::SyncWire on_virtual_clock(std::function<std::uint64_t(const std::string& id, std::chrono::milliseconds)> position,
                                std::chrono::milliseconds read_takes = 4ms) {
  virtual_now.reset();
  sync::SyncWire wire;
  wire.now = [] { return virtual_now.value_or(kVirtualStart); };
  wire.sleep_until = [](std::chrono::steady_clock::time_point at) {
    virtual_now = std::max(virtual_now.value_or(kVirtualStart), at);
  };
  wire.read_position = [position, read_takes](const sync::SyncTarget& t) -> Result<sync::DevicePosition> {
    const auto asked = virtual_now.value_or(kVirtualStart);
    virtual_now = asked + read_takes;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(asked + read_takes / 2 - kVirtualStart);
    return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, position(t.renderer_id, since), ""};
  };
  return wire;
}

// Whole seconds, the first tick `tick_ms` after the start.
std::uint64_t whole_seconds(std::chrono::milliseconds since_start, int tick_ms) {
  return static_cast<std::uint64_t>((since_start.count() + 1000 - tick_ms) / 1000 * 1000);
}

TEST(SyncTicks, a_renderer_whose_position_moves_gives_one_tick_and_a_frozen_one_times_out) {
  const auto wire = on_virtual_clock([](const std::string& id, std::chrono::milliseconds since) -> std::uint64_t {
    return id == "frozen" ? 4000 : whole_seconds(since, 250);
  });
  const auto ticks = sync::measure_tick_transitions({target("moving"), target("frozen")}, wire, {600ms, 20ms});
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].renderer_id, "moving");
  EXPECT_EQ(ticks[0].position_ms, 1000u);
  EXPECT_NEAR(static_cast<double>(ticks[0].wall_ms), 250.0, 12.0);
}

// At the 100 ms poll of a real measurement, the tick is placed between the last read of the
// old position and the first of the new one, not at the poll that saw it (up to 100 ms late).
TEST(SyncTicks, a_tick_between_two_polls_is_placed_between_them) {
  for (const int tick_ms : {230, 250, 270}) {
    const auto wire = on_virtual_clock(
        [tick_ms](const std::string&, std::chrono::milliseconds since) { return whole_seconds(since, tick_ms); });
    const auto ticks = sync::measure_tick_transitions({target("a")}, wire, {800ms, 100ms});
    ASSERT_EQ(ticks.size(), 1u);
    // Polls at 200 and 300 ms put every one of these ticks at about 250 ms.
    EXPECT_NEAR(static_cast<double>(ticks[0].wall_ms), 250.0, 5.0) << tick_ms;
  }
}

// Within the window the tick is narrowed down on the seconds after it: two renderers whose
// whole-second positions tick 40 ms apart, seen at the same two polls, are measured 40 ms apart.
TEST(SyncTicks, ticks_seen_at_the_same_polls_are_told_apart_on_the_seconds_after) {
  const auto wire = on_virtual_clock([](const std::string& id, std::chrono::milliseconds since) {
    return whole_seconds(since, id == "early" ? 215 : 255);
  });
  const auto ticks = sync::measure_tick_transitions({target("early"), target("late")}, wire, {3000ms, 100ms});
  ASSERT_EQ(ticks.size(), 2u);
  const auto offsets = sync::calculate_offsets_from_ticks(ticks);
  EXPECT_EQ(offsets.at("early"), 0u);
  EXPECT_NEAR(static_cast<double>(offsets.at("late")), 40.0, 15.0);
}

TEST(SyncTargetText, seek_target_is_hours_minutes_seconds) {
  EXPECT_EQ(sync::seek_target_text(187), "00:03:07");
  EXPECT_EQ(sync::seek_target_text(3725), "01:02:05");
}

// A group whose members play on in real time from the positions the test sets, each reporting
// whole seconds when set on a whole second and milliseconds otherwise, or stand where the test
// holds them (a renderer stopped or paused); records seeks.
struct FakeGroup {
  using Clock = std::chrono::steady_clock;
  struct Member {
    std::uint64_t position = 0;
    std::string uri;
    Clock::time_point since;
    bool playing = true;
  };
  std::mutex mutex;
  std::map<std::string, Member> members;
  std::vector<std::pair<std::string, std::uint64_t>> seeks;
  std::atomic<int> polls{0};
  // How many polls of the group have begun: reads of the first member set after 50 ms without one.
  std::atomic<int> group_polls{0};
  std::string first_member;
  Clock::time_point first_member_read{};

  sync::SyncWire wire() {
    sync::SyncWire wire;
    wire.read_position = [this](const sync::SyncTarget& t) -> Result<sync::DevicePosition> {
      ++polls;
      std::lock_guard lock(mutex);
      const auto now = Clock::now();
      if (t.renderer_id == first_member) {
        if (now - first_member_read >= 50ms) ++group_polls;
        first_member_read = now;
      }
      const Member& member = members.at(t.renderer_id);
      return sync::DevicePosition{t.renderer_id, "Room " + t.renderer_id, "upnp", reported(member, now), member.uri};
    };
    wire.seek = [this](const sync::SyncTarget& t, std::uint64_t seconds) -> Status {
      std::lock_guard lock(mutex);
      seeks.emplace_back(t.renderer_id, seconds);
      return {};
    };
    wire.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
    return wire;
  }
  static std::uint64_t reported(const Member& member, Clock::time_point now) {
    if (!member.playing) return member.position;
    const auto played = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - member.since).count());
    const std::uint64_t at = member.position + played;
    return member.position % 1000 == 0 ? at / 1000 * 1000 : at | 1;
  }
  void set(const std::string& id, std::uint64_t position, const std::string& uri, bool playing = true) {
    std::lock_guard lock(mutex);
    members[id] = {position, uri, Clock::now(), playing};
    if (first_member.empty()) first_member = id;
  }
  // As a renderer stopped by the user reads: at 0, standing still.
  void stop(const std::string& id) {
    std::lock_guard lock(mutex);
    members.at(id) = {0, members.at(id).uri, Clock::now(), false};
  }
  void pause(const std::string& id) {
    std::lock_guard lock(mutex);
    auto& member = members.at(id);
    member.position = reported(member, Clock::now());
    member.playing = false;
  }
  std::size_t seek_count() {
    std::lock_guard lock(mutex);
    return seeks.size();
  }
};

// Renderers reporting milliseconds.
TEST(DriftMonitor, first_poll_corrects_offsets_within_the_clamp) {
  FakeGroup fake;
  fake.set("a", 10005, "http://g");
  fake.set("b", 10305, "http://g");
  fake.set("c", 10105, "http://g");
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  for (const auto& [id, offset] : std::map<std::string, std::uint64_t>{{"a", 400}, {"b", 150}, {"c", 300}}) {
    profiles->profiles.profiles[id].offset_ms = offset;
  }
  auto [sender, receiver] = watch::channel(false);
  std::thread monitor([&, receiver = std::move(receiver)]() mutable {
    sync::drift_monitor_loop({{target("a"), target("b"), target("c")}, profiles, std::move(receiver), 240,
                              "http://g", fake.wire(), {10ms, 10s, 300s, 20ms, 5ms}});
  });
  // The first poll's correction has landed in the stored offsets once b's has moved.
  const auto corrected = [&profiles] {
    std::unique_lock lock(profiles->mutex);
    return profiles->profiles.profiles.at("b").offset_ms != 150;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !corrected() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  sender.send(true);
  monitor.join();
  EXPECT_GE(fake.polls, 3);
  // Behind the median by 100, as far as members read a few milliseconds apart can tell.
  EXPECT_NEAR(static_cast<double>(profiles->profiles.profiles.at("a").offset_ms), 500.0, 25.0);
  EXPECT_EQ(profiles->profiles.profiles.at("b").offset_ms, 0u);    // ahead by 200, floored
  EXPECT_EQ(profiles->profiles.profiles.at("c").offset_ms, 300u);  // the median itself
  EXPECT_TRUE(fake.seeks.empty());
}

// A renderer reporting whole seconds reads up to a second off whenever a poll falls between
// its ticks, beside another that reports whole seconds or milliseconds alike: a spread that may
// be within that step is corrected neither in the offsets nor by a seek.
TEST(DriftMonitor, a_spread_within_the_coarsest_members_whole_second_step_is_no_drift) {
  const struct {
    const char* group;
    std::uint64_t a;
    std::uint64_t b;
  } cases[] = {{"both whole seconds", 20000, 21000},
               {"milliseconds beside whole seconds", 20600, 20000},
               {"milliseconds ahead of whole seconds by most of a second", 20950, 20000},
               // Read at its tick, the whole-second one may be up to a step past what it reports.
               {"milliseconds ahead of whole seconds by less than two steps", 21700, 20000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    FakeGroup fake;
    fake.set("a", c.a, "http://g");
    fake.set("b", c.b, "http://g");
    auto profiles = std::make_shared<state::SharedSyncProfiles>();
    profiles->profiles.profiles["a"].offset_ms = 400;
    profiles->profiles.profiles["b"].offset_ms = 150;
    auto [sender, receiver] = watch::channel(false);
    std::thread monitor([&, receiver = std::move(receiver)]() mutable {
      sync::drift_monitor_loop({{target("a"), target("b")}, profiles, std::move(receiver), 240, "http://g", fake.wire(),
                                {1ms, 100ms, 300s, 1200ms, 5ms}});
    });
    // The first poll (the offsets) and the second (a seek) are done once the third begins.
    while (fake.group_polls < 3) std::this_thread::sleep_for(5ms);
    sender.send(true);
    monitor.join();
    EXPECT_EQ(profiles->profiles.profiles.at("a").offset_ms, 400u);
    EXPECT_EQ(profiles->profiles.profiles.at("b").offset_ms, 150u);
    std::lock_guard lock(fake.mutex);
    EXPECT_TRUE(fake.seeks.empty());
  }
}

// A "fine" renderer reporting milliseconds beside a "whole" one reporting whole seconds, both at
// offset 300, whose positions the test gives; records seeks.
struct FineAndWhole {
  std::mutex mutex;
  std::vector<std::string> seeks;
  std::shared_ptr<state::SharedSyncProfiles> profiles = std::make_shared<state::SharedSyncProfiles>();

  // Runs the drift monitor on `read` until `done` holds, then stops it.
  void monitor_until(std::function<Result<sync::DevicePosition>(const sync::SyncTarget&)> read,
                     const sync::DriftTiming& timing, const std::function<bool()>& done) {
    sync::SyncWire wire;
    wire.read_position = std::move(read);
    wire.seek = [this](const sync::SyncTarget& t, std::uint64_t) -> Status {
      std::lock_guard lock(mutex);
      seeks.push_back(t.renderer_id);
      return {};
    };
    wire.save_profiles = [](const state::DeviceSyncProfiles&) -> Status { return {}; };
    profiles->profiles.profiles["fine"].offset_ms = 300;
    profiles->profiles.profiles["whole"].offset_ms = 300;
    auto [sender, receiver] = watch::channel(false);
    std::thread monitor([&, receiver = std::move(receiver)]() mutable {
      sync::drift_monitor_loop({{target("fine"), target("whole")}, profiles, std::move(receiver), 240, "http://g", wire,
                                timing});
    });
    while (!done()) std::this_thread::sleep_for(5ms);
    sender.send(true);
    monitor.join();
  }
  void expect_left_alone() {
    EXPECT_EQ(profiles->profiles.profiles.at("fine").offset_ms, 300u);
    EXPECT_EQ(profiles->profiles.profiles.at("whole").offset_ms, 300u);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seeks.empty());
  }
};

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// A renderer reporting whole seconds may refresh what it reports on a timer of its own: here
// every half second, just before each second ends, so a reading taken at any moment lags by
// half a second to a second and a half. Read at its tick beside one reporting milliseconds in
// step with it, it is neither corrected nor sought.
TEST(DriftMonitor, a_whole_second_renderer_refreshing_on_a_timer_of_its_own_is_read_at_its_tick) {
  const auto start = std::chrono::steady_clock::now() - 20s;
  std::atomic<int> group_polls{0};
  FineAndWhole group;
  group.monitor_until(
      [&](const sync::SyncTarget& t) -> Result<sync::DevicePosition> {
        const std::uint64_t at = ms_since(start);
        if (t.renderer_id == "fine") {
          ++group_polls;
          return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, at | 1, "http://g"};
        }
        const std::uint64_t refreshed = (at + 1) / 500 * 500 - 1;  // at 499, 999, 1499, ... ms
        return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, refreshed / 1000 * 1000, "http://g"};
      },
      {1ms, 1ms, 300s, 1200ms, 20ms},
      // The first poll and four more, each reading the fine one until it moves: read at any
      // moment, half of them would see a second of drift.
      [&] { return group_polls >= 12; });
  group.expect_left_alone();
}

// A whole-second renderer read at its tick beside a fine one whose answer comes later: its
// reading is carried forward to that later instant, and that makes it no finer. The two are 100 ms
// apart, within the whole-second step, and the drift monitor corrects nothing.
TEST(DriftMonitor, a_whole_second_reading_carried_to_a_slower_answer_stays_whole_second) {
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> fine_reads{0};
  FineAndWhole group;
  group.monitor_until(
      [&](const sync::SyncTarget& t) -> Result<sync::DevicePosition> {
        // The whole-second one stands at 20.98 s at the start and ticks 20 ms later.
        if (t.renderer_id == "whole") {
          return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, (20980 + ms_since(start)) / 1000 * 1000,
                                      "http://g"};
        }
        ++fine_reads;
        const std::uint64_t asked = ms_since(start);
        std::this_thread::sleep_for(300ms);
        // 100 ms behind the other, read halfway through its slow answer.
        return sync::DevicePosition{t.renderer_id, t.name, t.transport_type, (20880 + asked + 150) | 1, "http://g"};
      },
      {1ms, 50ms, 300s, 1200ms, 5ms},
      // The second poll has begun (the first read the fine one twice, to see it move): the first
      // one's decision is made.
      [&] { return fine_reads >= 3; });
  group.expect_left_alone();
}

TEST(DriftMonitor, seeks_only_renderers_still_on_the_group_stream_and_stops_on_its_signal) {
  FakeGroup fake;
  fake.set("a", 20000, "http://g");
  fake.set("b", 20000, "http://g");
  fake.set("c", 25000, "http://g");
  fake.set("gone", 90000, "http://something-else");
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  auto [sender, receiver] = watch::channel(false);
  std::thread monitor([&, receiver = std::move(receiver)]() mutable {
    sync::drift_monitor_loop({{target("a"), target("b"), target("c"), target("gone")}, profiles,
                              std::move(receiver), 240, "http://g", fake.wire(), {1ms, 20ms, 300s, 1200ms, 5ms}});
  });
  for (;;) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(fake.mutex);
    if (!fake.seeks.empty()) break;
  }
  {
    std::optional<watch::Sender<bool>> dropped(std::move(sender));
  }  // dropping the sending end stops it too
  monitor.join();
  std::lock_guard lock(fake.mutex);
  for (const auto& [id, seconds] : fake.seeks) {
    EXPECT_EQ(id, "c");
    // To the median a second or two into the play, not to where c stands.
    EXPECT_GE(seconds, 20u);
    EXPECT_LT(seconds, 24u);
  }
}

// A group stopped while its whole-second members are watched for their ticks is not acted on:
// the reading ends with the stop, and nothing is corrected or sought from it.
TEST(DriftMonitor, a_stop_during_a_tick_reading_ends_it_without_acting_on_it) {
  FakeGroup fake;
  // Whole seconds that do not tick while they are watched.
  fake.set("a", 20000, "http://g", /*playing=*/false);
  fake.set("b", 25000, "http://g", /*playing=*/false);
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  profiles->profiles.profiles["a"].offset_ms = 100;
  profiles->profiles.profiles["b"].offset_ms = 100;
  auto [sender, receiver] = watch::channel(false);
  std::thread monitor([&, receiver = std::move(receiver)]() mutable {
    sync::drift_monitor_loop({{target("a"), target("b")}, profiles, std::move(receiver), 240, "http://g", fake.wire(),
                              {1ms, 1ms, 300s, 60s, 5ms}});
  });
  while (fake.polls < 4) std::this_thread::sleep_for(5ms);  // inside the first poll's tick reading
  sender.send(true);
  monitor.join();
  EXPECT_EQ(profiles->profiles.profiles.at("a").offset_ms, 100u);
  EXPECT_EQ(profiles->profiles.profiles.at("b").offset_ms, 100u);
  std::lock_guard lock(fake.mutex);
  EXPECT_TRUE(fake.seeks.empty());
}

TEST(DriftMonitor, its_owner_going_ends_it_while_the_group_signal_stays_open) {
  FakeGroup fake;
  fake.set("a", 1001, "http://g");
  fake.set("b", 1001, "http://g");
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  auto [sender, receiver] = watch::channel(false);
  std::optional<watch::Sender<bool>> group_signal(std::move(sender));
  auto owner = std::make_unique<runtime::BackgroundTasks>();
  sync::spawn_drift_monitor(*owner, {{target("a"), target("b")}, profiles, std::move(receiver), 240, "http://g",
                                     fake.wire(), {1ms, 30s, 300s, 20ms, 5ms}});
  // The first poll (each member read until it moves), then a 30 s wait.
  while (fake.polls < 4) std::this_thread::sleep_for(5ms);
  auto owner_gone = std::async(std::launch::async, [&owner] { owner.reset(); });
  const bool ended_in_time = owner_gone.wait_for(5s) == std::future_status::ready;
  group_signal.reset();  // frees a monitor that did not end with its owner
  owner_gone.wait();
  EXPECT_TRUE(ended_in_time);
}

// A member the user stopped or paused reads still (a stopped one at 0): beside two that play in
// step it is no drift, so no offset is stored from it and it is not sought. One that plays and
// names no URI, as a BluOS player's status names none, is read by its motion: 900 ms behind, it
// is corrected (by the clamp's 500) and sought.
TEST(DriftMonitor, a_member_stopped_or_paused_by_the_user_is_neither_corrected_nor_sought) {
  const struct {
    const char* what;
    std::function<void(FakeGroup&)> hold_c;
    std::uint64_t c_offset;
    bool sought;
  } cases[] = {{"stopped", [](FakeGroup& fake) { fake.stop("c"); }, 100, false},
               {"paused reporting milliseconds",
                [](FakeGroup& fake) {
                  fake.set("c", 6137, "http://g");
                  fake.pause("c");
                },
                100, false},
               {"paused on a whole second",
                [](FakeGroup& fake) {
                  fake.set("c", 6000, "http://g");
                  fake.pause("c");
                },
                100, false},
               {"playing 900 ms behind, naming no URI", [](FakeGroup& fake) { fake.set("c", 9101, ""); }, 600, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup fake;
    fake.set("a", 10001, "http://g");
    fake.set("b", 10001, "http://g");
    fake.set("c", 10001, "http://g");
    c.hold_c(fake);
    auto profiles = std::make_shared<state::SharedSyncProfiles>();
    for (const char* id : {"a", "b", "c"}) profiles->profiles.profiles[id].offset_ms = 100;
    auto [sender, receiver] = watch::channel(false);
    std::thread monitor([&, receiver = std::move(receiver)]() mutable {
      sync::drift_monitor_loop({{target("a"), target("b"), target("c")}, profiles, std::move(receiver), 240,
                                "http://g", fake.wire(), {1ms, 100ms, 300s, 1200ms, 5ms}});
    });
    // The first poll (the offsets) and the second (a seek) are done once the third begins.
    while (fake.group_polls < 3) std::this_thread::sleep_for(5ms);
    sender.send(true);
    monitor.join();
    EXPECT_EQ(profiles->profiles.profiles.at("a").offset_ms, 100u);
    EXPECT_EQ(profiles->profiles.profiles.at("b").offset_ms, 100u);
    EXPECT_EQ(profiles->profiles.profiles.at("c").offset_ms, c.c_offset);
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(!fake.seeks.empty(), c.sought);
    for (const auto& [id, seconds] : fake.seeks) EXPECT_EQ(id, "c");
  }
}

// The monitor ends by itself once no member plays the group's stream, and goes on while one does.
TEST(DriftMonitor, ends_once_no_member_plays_the_group_stream) {
  const struct {
    const char* what;
    std::function<void(FakeGroup&)> change;
    bool ends;
  } cases[] = {{"both stopped",
                [](FakeGroup& fake) {
                  fake.stop("a");
                  fake.stop("b");
                },
                true},
               {"one stopped, the other on a stream of its own",
                [](FakeGroup& fake) {
                  fake.stop("a");
                  fake.set("b", 3001, "http://elsewhere");
                },
                true},
               {"one stopped, the other playing on", [](FakeGroup& fake) { fake.stop("a"); }, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup fake;
    fake.set("a", 10001, "http://g");
    fake.set("b", 10001, "http://g");
    auto profiles = std::make_shared<state::SharedSyncProfiles>();
    auto [sender, receiver] = watch::channel(false);
    auto monitor = std::async(std::launch::async, [&, receiver = std::move(receiver)]() mutable {
      sync::drift_monitor_loop({{target("a"), target("b")}, profiles, std::move(receiver), 240, "http://g",
                                fake.wire(), {1ms, 100ms, 300s, 1200ms, 5ms}});
    });
    while (fake.group_polls < 2) std::this_thread::sleep_for(5ms);
    c.change(fake);
    if (c.ends) {
      EXPECT_EQ(monitor.wait_for(10s), std::future_status::ready);
    } else {
      const int seen = fake.group_polls;
      while (fake.group_polls < seen + 3 && monitor.wait_for(5ms) == std::future_status::timeout) {
      }
      EXPECT_EQ(monitor.wait_for(0ms), std::future_status::timeout);
    }
    sender.send(true);
    monitor.wait();
  }
}

TEST(DriftMonitor, a_stream_without_duration_is_never_sought) {
  FakeGroup fake;
  fake.set("a", 1001, "");
  fake.set("b", 9001, "");
  auto profiles = std::make_shared<state::SharedSyncProfiles>();
  auto [sender, receiver] = watch::channel(false);
  std::thread monitor([&, receiver = std::move(receiver)]() mutable {
    sync::drift_monitor_loop(
        {{target("a"), target("b")}, profiles, std::move(receiver), 0, "", fake.wire(), {1ms, 5ms, 300s, 20ms, 5ms}});
  });
  while (fake.polls < 12) std::this_thread::sleep_for(5ms);
  sender.send(true);
  monitor.join();
  EXPECT_TRUE(fake.seeks.empty());
}

}  // namespace
}  // namespace corvane
