// The periodic freshness pass on a real catalogue: unchanged sources are stamped, music copied
// into an existing sub-folder is found and scanned, and a source whose last walk found nothing
// is left alone until one of its folders changes. Its schedule waits for quiet-open and visits
// network shares a third as often as local folders.

#include "local_library/upkeep/background_freshness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "local_library/library_runtime.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/upkeep/quiet_open.hpp"

namespace corvane::local_library::background_freshness {
namespace {

namespace fs = std::filesystem;
using local_core_test::MusicTreeTest;

using BackgroundFreshnessTest = MusicTreeTest;

TEST_F(BackgroundFreshnessTest, stamps_unchanged_sources_and_scans_music_copied_into_a_sub_folder) {
  make_sources({"a", "b"});
  scan({"a", "b"});
  ASSERT_TRUE(run_background_freshness_pass(core_, true, true));
  EXPECT_EQ(runs_of("a"), 1);
  EXPECT_EQ(runs_of("b"), 1);
  auto verified = source_last_verified_map(core());
  ASSERT_TRUE(verified) << verified.error().message;
  ASSERT_EQ(verified->size(), 2u);
  EXPECT_EQ(verified->front().first, source_path("a"));

  add_track("b", "Album b", 2);
  age_forward(fs::path(source_path("b")) / "Album b");
  // Local sources are not due: nothing is looked at.
  ASSERT_TRUE(run_background_freshness_pass(core_, false, true));
  EXPECT_EQ(runs_of("b"), 1);
  ASSERT_TRUE(run_background_freshness_pass(core_, true, false));
  EXPECT_EQ(runs_of("a"), 1);
  EXPECT_EQ(runs_of("b"), 2);
  EXPECT_EQ(tracks(), 3);
}

TEST_F(BackgroundFreshnessTest, a_pass_whose_owner_is_going_starts_no_scan) {
  make_sources({"a"});
  scan({"a"});
  add_track("a", "Second", 1);
  std::stop_source owner_going;
  owner_going.request_stop();
  ASSERT_TRUE(run_background_freshness_pass(core_, true, true,
                                            owner_going.get_token()));
  EXPECT_EQ(runs_of("a"), 1) << "a rescan started after the stop";
}

TEST_F(BackgroundFreshnessTest, an_empty_source_is_rescanned_only_once_a_sub_folder_changed) {
  make_sources({"a"});
  const fs::path incoming = fs::path(source_path("empty")) / "incoming";
  fs::create_directories(incoming);
  sources::LibrarySource empty;
  empty.id = "empty";
  empty.path = source_path("empty");
  empty.label = "empty";
  auto listed = sources::read_sources_json();
  ASSERT_TRUE(listed);
  listed->push_back(empty);
  register_sources(*listed);
  scan({"a", "empty"});
  ASSERT_TRUE(source_walk_state::source_completed_empty_walk_should_skip_rescan("empty"));

  // The engine asks for a walk of every folder without files; the pass does not rescan on that.
  ASSERT_TRUE(run_background_freshness_pass(core_, true, true));
  EXPECT_EQ(runs_of("empty"), 1);

  // Music copied into the existing sub-folder leaves the source folder's own time alone.
  const auto source_time = fs::last_write_time(source_path("empty"));
  fixtures::AudioSpec spec;
  spec.seconds = 0.5;
  spec.tags = {{"title", "Late"}, {"artist", "Artist empty"}, {"album", "Late Arrival"}};
  ASSERT_TRUE(fixtures::make_audio_file(incoming / "1.flac", spec));
  age_forward(incoming);
  ASSERT_EQ(fs::last_write_time(source_path("empty")), source_time);
  ASSERT_TRUE(source_walk_state::source_completed_empty_walk_should_skip_rescan("empty"));
  ASSERT_TRUE(run_background_freshness_pass(core_, true, true));
  EXPECT_EQ(runs_of("empty"), 2);
  EXPECT_EQ(tracks(), 2);
}

TEST(FreshnessSchedule, waits_for_quiet_open_and_visits_network_shares_every_third_tick) {
  struct Wait {
    std::uint32_t polls_before;
    std::uint8_t state;
    bool over;
  };
  const Wait waits[] = {{0, 2, true},  {0, 3, true},   {0, 0, false}, {19, 0, false},
                        {20, 0, true}, {20, 1, false}, {599, 1, false}};
  for (const Wait& w : waits) {
    EXPECT_EQ(quiet_open_wait_over(w.polls_before, w.state), w.over) << w.polls_before << " polls, state " << +w.state;
  }

  // Ticks 20 s apart with passes of 2 s: network sources on the first tick and then on every
  // third one.
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  auto local_anchor = now - kLocalPeriod;
  auto network_anchor = now - kNetworkPeriod;
  std::vector<bool> network_ticks;
  for (int tick = 0; tick < 7; ++tick) {
    const DueClasses due = due_classes(now, local_anchor, network_anchor);
    EXPECT_TRUE(due.local) << tick;
    network_ticks.push_back(due.network);
    now += 2s;
    local_anchor = now;
    if (due.network) network_anchor = now;
    now += kLocalPeriod;
  }
  EXPECT_EQ(network_ticks, (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST(FreshnessTask, starts_once_per_library_and_the_owner_going_while_it_waits_for_quiet_open_stops_it_at_once) {
  using namespace std::chrono_literals;
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  core->quiet_open_state.store(quiet_open::kRunning);
  LibraryRuntime library(core);
  LibraryRuntime other_library(core);
  auto tasks = std::make_unique<runtime::BackgroundTasks>();
  spawn_background_freshness_pass(library, *tasks);
  spawn_background_freshness_pass(library, *tasks);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tasks->unjoined_count(), 1u) << "the task is not the owner's, or it started twice for one library";
  spawn_background_freshness_pass(other_library, *tasks);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tasks->unjoined_count(), 2u) << "a second library did not start its own task";
  const auto started = std::chrono::steady_clock::now();
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the owner waited out the 60 s quiet-open wait";
}

}  // namespace
}  // namespace corvane::local_library::background_freshness
