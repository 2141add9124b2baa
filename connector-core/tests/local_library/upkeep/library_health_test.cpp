// The library health check over a real catalogue: a sound catalogue is stored as "ok", a broken
// one as "degraded" with the failures named, and the stable-id round trip follows the album
// detail command.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/sqlite/sqlite.hpp"
#include "logging/diagnostic_log.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/upkeep/library_health.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "support/discovery_log_capture.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::health {
namespace {

using namespace std::chrono_literals;

class LibraryHealthTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
    auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    ASSERT_TRUE(db_.set_busy_timeout(std::chrono::seconds(5)).ok());
  }
  void TearDown() override {
    db_.close();
    LocalCoreTest::TearDown();
  }
  void run(const std::string& sql) {
    auto ran = db_.exec(sql);
    ASSERT_TRUE(ran.ok()) << sql << ": " << ran.error().message;
  }
  void lay_one_album() {
    run("INSERT INTO folders(id, path) VALUES (1, '/music');"
        "INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'A');"
        "INSERT INTO albums(id, title, sort_title, album_artist_id, track_count, created_at, updated_at) VALUES (10, 'T', 'T', 1, 1, 'x', 'x');"
        "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
        "VALUES (1, 1, '/music/1.flac', '1.flac', '1.flac', 'flac', 1, 'x');"
        "INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (1, 1, 't', 't', 10, 'present')");
    ASSERT_TRUE(commands::run_stable_id_backfill_incremental(db_, commands::BackfillCaller::other(core().scan_activity),
                                                             core_->scan_session->interactive)
                    .ok());
  }
  std::string stored_status() { return *db_.query_one<std::string>("SELECT status FROM local_library_health WHERE id = 1"); }

  sqlite::Database db_;
};

TEST_F(LibraryHealthTest, no_enabled_folder_is_ok_without_running_the_checks) {
  auto summary = run_health_check_body(core());
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->failed_checks, 0);
  EXPECT_TRUE(summary->roundtrip_ok);
  apply_health_check_result(core_, summary, std::chrono::steady_clock::now());
  EXPECT_EQ(stored_status(), "ok");
}

TEST_F(LibraryHealthTest, a_sound_catalogue_passes_the_round_trip_and_a_broken_one_is_degraded) {
  lay_one_album();
  auto sound = run_health_check_body(core());
  ASSERT_TRUE(sound.ok()) << sound.error().message;
  EXPECT_TRUE(sound->smoke_ok);
  EXPECT_TRUE(sound->roundtrip_ok);
  EXPECT_EQ(sound->stats_albums, 1);
  EXPECT_EQ(sound->failed_checks, 0) << sound->message.value_or("");
  apply_health_check_result(core_, sound, std::chrono::steady_clock::now());
  EXPECT_EQ(stored_status(), "ok");

  run("INSERT INTO library_meta(key, value) VALUES ('catalog_version', '0') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  auto broken = run_health_check_body(core());
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken->failed_checks, 1);
  EXPECT_EQ(broken->message, "Local library health check failed: catalog version invalid: 0");
  apply_health_check_result(core_, broken, std::chrono::steady_clock::now());
  EXPECT_EQ(stored_status(), "degraded");
}

TEST_F(LibraryHealthTest, a_version_command_that_fails_fails_the_smoke_step) {
  // A source folder without albums: the round trip does not apply and cannot fail as well.
  run("INSERT INTO folders(id, path) VALUES (1, '/music')");
  run("INSERT INTO library_meta(key, value) VALUES ('catalog_version', 'not a number') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  auto run_once = run_health_check_body(core());
  ASSERT_TRUE(run_once.ok()) << run_once.error().message;
  EXPECT_FALSE(run_once->smoke_ok);
  EXPECT_EQ(run_once->failed_checks, 2) << run_once->message.value_or("");
  EXPECT_TRUE(run_once->message.value_or("").starts_with("Local library health check failed: smoke check failed: "))
      << run_once->message.value_or("");
  EXPECT_TRUE(run_once->message.value_or("").ends_with("; catalog version invalid: 0")) << run_once->message.value_or("");
}

TEST_F(LibraryHealthTest, a_catalogue_still_opening_defers_the_check_without_an_error_and_it_runs_once_open) {
  lay_one_album();
  const auto text_log = discovery_test::watch_text_log();
  const auto opened = catalog_init_gate::state(core());
  catalog_init_gate::set_quietly(core(), catalog_init_gate::GateState::Pending);
  auto refused = run_health_check_body(core());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("library_busy"), std::string::npos) << refused.error().message;
  const std::string before = stored_status();
  apply_health_check_result(core_, refused, std::chrono::steady_clock::now());
  EXPECT_EQ(stored_status(), before);

  catalog_init_gate::set_and_wake(core(), opened);
  for (int i = 0; i < 200 && core().health_retry_scheduled.load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(core().health_retry_scheduled.load());
  EXPECT_EQ(stored_status(), "ok");
  for (const auto& line : text_log.lines_with("Local library health check")) {
    EXPECT_EQ(line.find(" ERROR "), std::string::npos) << line;
  }
}

// A retry waiting for the catalogue to open ends at once when the engine handle stops, and no
// check runs after, even once the catalogue opens. Run in a child process, as a stopped task set
// refuses all work after.
TEST_F(LibraryHealthTest, the_handles_stop_ends_a_waiting_retry_and_no_check_runs_after) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a retry that ignores the stop hangs the stop: fail, not hang
        lay_one_album();
        const auto opened = catalog_init_gate::state(core());
        catalog_init_gate::set_quietly(core(), catalog_init_gate::GateState::Pending);
        const std::string before = stored_status();
        apply_health_check_result(core_, run_health_check_body(core()), std::chrono::steady_clock::now());
        const bool scheduled = core().health_retry_scheduled.load();
        const auto asked = std::chrono::steady_clock::now();
        core().tasks.stop();
        const auto took = std::chrono::steady_clock::now() - asked;
        catalog_init_gate::set_and_wake(core(), opened);
        std::this_thread::sleep_for(1500ms);  // past the retry's polls and its check's budget
        const bool checked = stored_status() != before;
        std::fprintf(stderr, "scheduled=%d stop took %lld ms, checked after=%d, flag left=%d\n", scheduled,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     checked, core().health_retry_scheduled.load());
        std::_Exit(scheduled && took < 1500ms && !checked && !core().health_retry_scheduled.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A body still running when its run is stopped keeps the handle it reads: released by its
// owner meanwhile, the handle goes only once the body is done with it.
TEST(LibraryHealthBudget, a_body_left_running_keeps_its_handle_until_it_ends) {
  auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  const std::weak_ptr<local_core_adapter::LocalCoreHandle> watched = core;
  *core->state.lock() = local_core_adapter::Failed{"engine refused"};  // the body answers at its first look
  {
    // The body's first look at the engine waits for this lock.
    auto held = core->state.lock();
    run_health_check_async(core);
    // The owner's exit path: the run is stopped and joined, and its body is left behind.
    core->tasks.stop();
    core.reset();
    EXPECT_FALSE(watched.expired()) << "the body's handle was freed under it";
  }
  for (int i = 0; i < 600 && !watched.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watched.expired()) << "the body let its handle go once it ended";
}

// A check whose reads are held past its budget while no scan runs learnt nothing: the start-up
// is recorded as wedged in the engine.
TEST_F(LibraryHealthTest, a_check_held_past_its_budget_with_no_scan_records_the_wedge) {
  const std::filesystem::path log = diagnostic_log::process_log().path();
  std::error_code error;
  const auto from = std::filesystem::file_size(log, error);
  const auto census = [&] {
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(error ? 0 : from));
    std::vector<nlohmann::json> found;
    for (std::string line; std::getline(in, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event.value("msg", "") == "init_wedge_census") found.push_back(event);
    }
    return found;
  };
  std::vector<nlohmann::json> seen;
  {
    // The body's first look at the engine waits for this lock.
    auto held = core().state.lock();
    run_health_check_async(core_);
    for (int i = 0; i < 200 && seen.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      seen = census();
    }
  }
  ASSERT_FALSE(seen.empty()) << "no census within 10 s of a 2 s budget";
  EXPECT_EQ(seen[0]["data"], nlohmann::json({{"class", "busy_no_scan_zero_total"},
                                             {"count", 1},
                                             {"stats_albums", 0},
                                             {"total_tracks", 0}}));
  EXPECT_EQ(seen[0]["level"], "info");
  EXPECT_EQ(seen[0]["cat"], "library");
  for (int i = 0; i < 200 && core().health_retry_scheduled.load(); ++i) std::this_thread::sleep_for(50ms);
}

TEST_F(LibraryHealthTest, lock_contention_is_recognised_in_error_texts) {
  for (const char* text : {"database is locked", "SQLITE_BUSY: x", "sqlite busy", "busy timeout hit"}) {
    EXPECT_TRUE(is_lock_contention(text)) << text;
  }
  EXPECT_FALSE(is_lock_contention("no such table"));
}

}  // namespace
}  // namespace corvane::local_library::health
