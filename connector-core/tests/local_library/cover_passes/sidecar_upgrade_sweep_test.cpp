// The deferred folder-art sweep: when it waits (scan, busy writer, a long write-mutex hold),
// that it never touches the engine beside a scan, and that only a sweep that took a cover
// announces a catalogue change.

#include "local_library/cover_passes/sidecar_upgrade_sweep.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "fixtures/audio_fixtures.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/engine_handle/catalog_changed_signal.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "support/discovery_log_capture.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SidecarSweepGate, waits_for_a_scan_then_the_writer_then_a_long_write_mutex_hold) {
  struct Case {
    const char* what;
    SweepGateReadings readings;
    SweepHold expected;
  };
  const Case cases[] = {
      {"all idle", {false, 0, std::nullopt}, SweepHold::None},
      {"scan beside a busy writer", {true, 3, 5s}, SweepHold::ScanActive},
      {"one writer waiting", {false, 1, std::nullopt}, SweepHold::WriterBusy},
      {"holder for 1.5 s", {false, 0, 1500ms}, SweepHold::None},
      {"holder for exactly 2 s", {false, 0, 2s}, SweepHold::None},
      {"holder for 2.5 s", {false, 0, 2500ms}, SweepHold::WriteMutexHeld},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar_sweep_hold(c.readings, 2s), c.expected) << c.what;
}

class SidecarSweepTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    local_core_adapter::catalog_changed_signal::set_pressure_override_for_tests(core(), false);
  }
  void TearDown() override {
    core().scan_activity.slot_held.store(false);
    LocalCoreTest::TearDown();
  }
  // Lines the text log gained during this test: the log is shared by every test of the process.
  std::size_t log_count(std::string_view needle) const { return log_.lines_with(needle).size(); }
  std::size_t sweep_signals() {
    std::size_t count = 0;
    for (const auto& payload : sink().payloads_of("local-core:catalog-changed")) {
      if (payload.find("sidecar_upgrade_sweep") != std::string::npos) ++count;
    }
    return count;
  }

  discovery_test::LogWatch log_ = discovery_test::watch_text_log();
};

TEST_F(SidecarSweepTest, a_scan_at_the_end_of_the_delay_postpones_the_sweep_in_scan_steps) {
  core().scan_activity.slot_held.store(true);
  std::vector<std::chrono::milliseconds> sleeps;
  SidecarSweepTimings timings;
  run_deferred_sidecar_upgrade_task(core(), timings,
                                    [&](std::chrono::milliseconds pause) {
                                      sleeps.push_back(pause);
                                      if (sleeps.size() == 3) core().scan_activity.slot_held.store(false);
                                    });
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{90s, 5s, 5s}));
  EXPECT_EQ(log_count("[artwork] sidecar upgrade sweep task finished elapsed_ms="), 1u);
}

TEST_F(SidecarSweepTest, a_stop_during_the_scan_waits_ends_the_task_without_a_sweep) {
  core().scan_activity.slot_held.store(true);
  std::stop_source stop;
  std::vector<std::chrono::milliseconds> sleeps;
  run_deferred_sidecar_upgrade_task(
      core(), SidecarSweepTimings{},
      [&](std::chrono::milliseconds pause) {
        sleeps.push_back(pause);
        if (sleeps.size() == 2) stop.request_stop();
        // Bounds the test if the stop is not heeded.
        if (sleeps.size() == 5) core().scan_activity.slot_held.store(false);
      },
      stop.get_token());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{90s, 5s}));
  EXPECT_EQ(log_count("[artwork] sidecar upgrade sweep scheduled"), 0u);
}

TEST_F(SidecarSweepTest, the_owner_going_during_the_boot_delay_stops_the_task_at_once) {
  auto tasks = std::make_unique<runtime::BackgroundTasks>();
  spawn_deferred_sidecar_upgrade_sweep(core_, *tasks);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(tasks->unjoined_count(), 1u) << "the task is not the owner's";
  const auto started = std::chrono::steady_clock::now();
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the owner waited out the 90 s boot delay";
  EXPECT_EQ(log_count("[artwork] sidecar upgrade sweep scheduled"), 0u);
}

TEST_F(SidecarSweepTest, a_scan_holding_the_slot_keeps_the_sweep_away_from_the_engine) {
  core().scan_activity.slot_held.store(true);
  EXPECT_TRUE(run_deferred_sidecar_upgrade_sweep(core()).ok());
  EXPECT_FALSE(fs::exists(local_core_adapter::local_core_db_path())) << "the engine was opened beside a scan";
  EXPECT_EQ(sweep_signals(), 0u);
}

TEST_F(SidecarSweepTest, only_a_sweep_that_takes_a_folder_cover_announces_a_change_and_it_runs_once) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  ASSERT_TRUE(ensure_library_read_initialized(core()).ok());
  // Nothing to take: the sweep is recorded as done, silently.
  ASSERT_TRUE(run_deferred_sidecar_upgrade_sweep(core()).ok());
  EXPECT_EQ(sweep_signals(), 0u);

  auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->set_busy_timeout(5s).ok());
  const fs::path track = root_ / "music" / "Album" / "01.flac";
  fixtures::AudioSpec spec;
  spec.seconds = 0.5;
  ASSERT_TRUE(fixtures::make_audio_file(track, spec));
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=blue:s=64x64", "-frames:v", "1", (track.parent_path() / "folder.jpg").string()}));
  const std::string rows =
      "INSERT INTO folders(id, path) VALUES (1, '" + (root_ / "music").string() + "');"
      "INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'A');"
      "INSERT INTO albums(id, title, sort_title, album_artist_id, track_count, created_at, updated_at) "
      "VALUES (10, 'T', 'T', 1, 1, 'x', 'x');"
      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
      "VALUES (1, 1, '" + track.string() + "', 'Album/01.flac', '01.flac', 'flac', 1, 'x');"
      "INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (1, 1, 't', 't', 10, 'present');"
      "DELETE FROM library_meta WHERE key = 'sidecar_folder_art_sweep_v490'";
  ASSERT_TRUE(db->exec(rows).ok());

  ASSERT_TRUE(run_deferred_sidecar_upgrade_sweep(core()).ok());
  EXPECT_EQ(*db->query_one<bool>("SELECT artwork_id IS NOT NULL FROM albums WHERE id = 10"), true);
  EXPECT_EQ(sweep_signals(), 1u);
  EXPECT_EQ(log_count("[artwork] sidecar upgrade sweep finished candidates=1 extracted=1 skipped_no_sidecar=0"), 1u);

  // Done for good: a later start asks the engine and goes no further.
  ASSERT_TRUE(db->exec("UPDATE albums SET artwork_id = NULL WHERE id = 10").ok());
  ASSERT_TRUE(run_deferred_sidecar_upgrade_sweep(core()).ok());
  EXPECT_EQ(sweep_signals(), 1u);
  db->close();
}

}  // namespace
}  // namespace corvane::local_library::commands
