// The wipe marker over real files in a private data directory: a pending request carried out at
// engine start, claims of live and dead processes, markers that can never run set aside, a newer
// request surviving an older one, a consumer killed at each step and finished by the next start,
// and the reset request of the application with its coalescing and completion.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/migration_state.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/writes/catalog_reset.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::catalog_wipe_marker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WipeMarkerTest : public local_core_test::LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    db_path_ = local_core_adapter::local_core_db_path();
    fs::create_directories(db_path_.parent_path());
  }

  // Catalogue side files and the other data a wipe may remove, as plain files.
  void lay_catalogue_and_side_data() {
    for (const char* suffix : {"", "-wal", "-shm"}) write_text(db_path_.string() + suffix, "db");
    write_text(boot_catalog_snapshot::snapshot_path(), "{}");
    fs::create_directories(data_dir() / "thumbs");
    fs::create_directories(data_dir() / "cover_cache");
    ASSERT_TRUE(sources::write_sources_json_inner({local_library_source()}, sources::SourcesWriteIntent::Normal).ok());
  }
  static sources::LibrarySource local_library_source() {
    sources::LibrarySource source;
    source.id = "s1";
    source.path = "/music";
    source.label = "Music";
    return source;
  }
  static void write_text(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(corvane::fs::write_file_atomic(path, text).ok());
  }
  static WipePendingMarker marker_of(WipeScope scope, std::string id, std::int64_t requested = now_unix_ms()) {
    return {std::move(scope), requested, std::move(id), std::nullopt, std::nullopt};
  }
  static std::size_t source_count() {
    auto listed = sources::read_sources_json();
    return listed.ok() ? listed->size() : 0;
  }

  fs::path db_path_;
};

TEST_F(WipeMarkerTest, a_pending_request_is_carried_out_once_with_its_scope) {
  EXPECT_FALSE(*execute_pending_wipe_marker_at_boot(core(), false));

  struct Case {
    WipeScope scope;
    bool side_data_removed;
  };
  for (const Case& c : {Case{FullWipe{}, false}, Case{RemoveAll{}, true}}) {
    lay_catalogue_and_side_data();
    auto written = write_wipe_pending_marker(c.scope);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_TRUE(wipe_marker_in_flight());
    auto executed = execute_pending_wipe_marker_at_boot(core(), false);
    ASSERT_TRUE(executed.ok()) << executed.error().message;
    EXPECT_TRUE(*executed);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(db_path_.string() + suffix)) << suffix;
    EXPECT_FALSE(fs::exists(boot_catalog_snapshot::snapshot_path()));
    EXPECT_EQ(fs::exists(data_dir() / "thumbs"), !c.side_data_removed);
    EXPECT_EQ(fs::exists(data_dir() / "cover_cache"), !c.side_data_removed);
    EXPECT_EQ(source_count(), c.side_data_removed ? 0u : 1u);
    EXPECT_FALSE(wipe_marker_in_flight());
    const auto done = read_marker_file(done_path());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->request_id, written->request_id);
    EXPECT_EQ(done->claimed_pid, static_cast<std::uint32_t>(::getpid()));
    // The next start finds only the record of the executed request.
    EXPECT_FALSE(*execute_pending_wipe_marker_at_boot(core(), false));
  }
}

TEST_F(WipeMarkerTest, claims_and_records_decide_who_runs_a_request) {
  // A pending request that was already executed is dropped without wiping.
  lay_catalogue_and_side_data();
  ASSERT_TRUE(write_marker_file(done_path(), marker_of(FullWipe{}, "req-1")).ok());
  ASSERT_TRUE(write_marker_file(marker_path(), marker_of(FullWipe{}, "req-1")).ok());
  EXPECT_FALSE(*execute_pending_wipe_marker_at_boot(core(), false));
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_TRUE(fs::exists(db_path_));

  // A claim of this very process is held: nothing runs twice.
  WipePendingMarker mine = marker_of(FullWipe{}, "req-2");
  mine.claimed_pid = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(write_marker_file(in_progress_path(), mine).ok());
  EXPECT_FALSE(*execute_pending_wipe_marker_at_boot(core(), false));
  EXPECT_TRUE(fs::exists(db_path_));

  // A claim of a process that has gone is taken over and carried out.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  WipePendingMarker orphan = marker_of(FullWipe{}, "req-3", now_unix_ms() - 8LL * 24 * 3600 * 1000);
  orphan.claimed_pid = static_cast<std::uint32_t>(gone);
  ASSERT_TRUE(write_marker_file(in_progress_path(), orphan).ok());
  EXPECT_TRUE(*execute_pending_wipe_marker_at_boot(core(), false));
  EXPECT_FALSE(fs::exists(db_path_));
  EXPECT_EQ(read_marker_file(done_path())->request_id, "req-3");
  EXPECT_EQ(read_marker_file(done_path())->claimed_pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(WipeMarkerTest, a_marker_that_can_never_run_is_set_aside_instead_of_blocking_the_library) {
  struct Case {
    fs::path path;
    std::string text;
  };
  const std::string one_source = encode_marker(marker_of(RemoveSource{"s1"}, "req-src"));
  for (const Case& c : {Case{marker_path(), "{not json"}, Case{in_progress_path(), "{\"scope\":"},
                        Case{marker_path(), one_source}}) {
    lay_catalogue_and_side_data();
    write_text(c.path, c.text);
    ASSERT_TRUE(wipe_marker_in_flight());
    auto outcome = execute_pending_wipe_marker_at_boot(core(), false);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_FALSE(*outcome);
    EXPECT_FALSE(wipe_marker_in_flight()) << c.text;
    EXPECT_TRUE(fs::exists(db_path_)) << c.text;
  }
  EXPECT_FALSE(write_wipe_pending_marker(RemoveSource{"s1"}).ok());
  EXPECT_FALSE(fs::exists(marker_path()));
}

TEST_F(WipeMarkerTest, a_newer_request_written_during_a_wipe_stays_pending) {
  lay_catalogue_and_side_data();
  ASSERT_TRUE(write_wipe_pending_marker(FullWipe{}).ok());
  std::string newer_id;
  EXPECT_TRUE(
      *execute_pending_wipe_marker_at_boot(core(), false, [&newer_id](WipeStep step) {
        if (step != WipeStep::DatabaseDeleted) return;
        auto newer = write_wipe_pending_marker(RemoveAll{});
        if (newer) newer_id = newer->request_id;
      }));
  const auto pending = read_marker_file(marker_path());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->request_id, newer_id);
  EXPECT_FALSE(fs::exists(in_progress_path()));
  EXPECT_TRUE(*execute_pending_wipe_marker_at_boot(core(), false));
  EXPECT_EQ(source_count(), 0u);
  EXPECT_FALSE(wipe_marker_in_flight());
}

TEST_F(WipeMarkerTest, a_wedged_migration_is_told_to_stop_before_the_catalogue_files_go) {
  namespace migration_state = local::db::migration_state;
  lay_catalogue_and_side_data();
  // A live holder (this process) whose in-progress run last showed life long ago.
  write_text(local::db::migration_lock::lock_file_path(db_path_), std::to_string(::getpid()) + "\n");
  migration_state::MigrationState wedged;
  wedged.phase = "migrate";
  wedged.version = "027";
  wedged.pid = static_cast<std::uint32_t>(::getpid());
  wedged.started_at = "2020-01-01T00:00:00Z";
  wedged.heartbeat_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(migration_state::write_state(db_path_, wedged).ok());
  ASSERT_TRUE(write_wipe_pending_marker(FullWipe{}).ok());
  std::optional<migration_state::MigrationRunStatus> when_deleted;
  EXPECT_TRUE(*execute_pending_wipe_marker_at_boot(core(), false, [&](WipeStep step) {
    if (step != WipeStep::DatabaseDeleted) return;
    if (auto state = migration_state::read_state(db_path_)) when_deleted = state->status;
  }));
  EXPECT_EQ(when_deleted, migration_state::MigrationRunStatus::Aborted);
}

TEST_F(WipeMarkerTest, a_consumer_killed_at_any_step_is_finished_by_the_next_start) {
  for (WipeStep stop_at : {WipeStep::Claimed, WipeStep::DatabaseDeleted, WipeStep::ScopeDone, WipeStep::DoneWritten}) {
    lay_catalogue_and_side_data();
    auto written = write_wipe_pending_marker(RemoveAll{});
    ASSERT_TRUE(written.ok());
    const pid_t child = ::fork();
    if (child == 0) {
      (void)execute_pending_wipe_marker_at_boot(core(), false,
                                                [stop_at](WipeStep step) {
                                                  if (step == stop_at) ::raise(SIGKILL);
                                                });
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(stop_at);
    ASSERT_TRUE(wipe_marker_in_flight());
    auto finished = execute_pending_wipe_marker_at_boot(core(), false);
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    EXPECT_FALSE(wipe_marker_in_flight()) << static_cast<int>(stop_at);
    EXPECT_FALSE(fs::exists(db_path_));
    EXPECT_EQ(source_count(), 0u);
    EXPECT_EQ(read_marker_file(done_path())->request_id, written->request_id);
  }
}

// The reset of the application against its own engine (no background service runs).
class CatalogResetTest : public WipeMarkerTest {
 protected:
  void record(std::string_view event, const std::string& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void wait_for_completions() {
    for (int i = 0; i < 600 && resets_->completions_ended.load() < resets_->completions_started.load(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  void add_one_album() {
    ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
    auto db = sqlite::Database::open(db_path_.string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'A');"
                         "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES (1, 'T', 'T', 1, 'x', 'x')")
                    .ok());
  }

  std::shared_ptr<catalog_reset::CatalogResetState> resets_ = std::make_shared<catalog_reset::CatalogResetState>();
  std::mutex mutex_;  // guards events_
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST_F(CatalogResetTest, a_second_request_of_the_same_scope_joins_and_another_scope_is_refused) {
  auto first = catalog_reset::begin_marker_reset_coalesce(*resets_, FullWipe{});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->started);
  auto second = catalog_reset::begin_marker_reset_coalesce(*resets_, FullWipe{});
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->started);
  EXPECT_EQ(second->record.request_id, first->record.request_id);
  auto other = catalog_reset::begin_marker_reset_coalesce(*resets_, RemoveAll{});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "catalog reset already in flight (FullWipe) \u2014 retry after it completes");
  EXPECT_EQ(read_marker_file(marker_path())->request_id, first->record.request_id);
  EXPECT_EQ(catalog_reset::to_json(first->record).dump(),
            R"({"status":"restarting_library","requestId":")" + first->record.request_id +
                R"(","scope":"full_wipe","message":"Library is restarting to complete reset"})");
  catalog_reset::finish_marker_reset_coalesce(*resets_);
  EXPECT_TRUE(catalog_reset::begin_marker_reset_coalesce(*resets_, RemoveAll{}).ok());
  catalog_reset::finish_marker_reset_coalesce(*resets_);
}

TEST_F(CatalogResetTest, a_reset_empties_the_catalogue_through_the_engine_restart) {
  ASSERT_NO_FATAL_FAILURE(add_one_album());
  ASSERT_EQ(commands::catalog_stats_snapshot(core())->albums_all, 1);
  auto emit = [this](std::string_view event, const std::string& payload) { record(event, payload); };

  auto first = catalog_reset::request_marker_catalog_reset(core_, resets_,
                                                           emit, FullWipe{});
  ASSERT_TRUE(first.ok()) << first.error().message;
  catalog_reset::MarkerResetBegin first_begin{true, *first};
  wait_for_completions();
  const auto seen = events();
  std::size_t started = 0;
  std::optional<nlohmann::json> complete;
  for (const auto& [event, payload] : seen) {
    if (event == "catalog-reset-started") ++started;
    if (event == "catalog-reset-complete" && payload["requestId"] == first_begin.record.request_id) complete = payload;
  }
  EXPECT_EQ(started, 1u);
  ASSERT_TRUE(complete);
  ASSERT_EQ((*complete)["success"], true) << complete->dump();
  EXPECT_EQ((*complete)["result"]["albumsDeleted"], 0);
  EXPECT_GE((*complete)["result"]["catalogVersion"], 1);
  EXPECT_EQ(commands::catalog_stats_snapshot(core())->albums_all, 0);
  EXPECT_FALSE(wipe_marker_in_flight());
  EXPECT_EQ(source_count(), 0u);
}

TEST_F(CatalogResetTest, a_completion_asked_to_stop_ends_instead_of_waiting_for_an_empty_catalogue) {
  // No marker: the catalogue stays as it is, and only the stop ends the wait before its limit.
  ASSERT_NO_FATAL_FAILURE(add_one_album());
  std::stop_source stopped;
  stopped.request_stop();
  auto outcome = catalog_reset::run_marker_reset_completion_body(core_, FullWipe{},
                                                                 catalog_reset::kReadyLimit, stopped.get_token());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "catalog reset completion stopped: the library is stopping");
  EXPECT_EQ(commands::catalog_stats_snapshot(core())->albums_all, 1);
}

TEST_F(CatalogResetTest, only_a_marked_data_directory_under_a_temporary_root_is_a_harness_one) {
  const fs::path dir = data_dir();
  ASSERT_TRUE(dir.string().starts_with("/tmp/")) << dir;
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link");
  struct Case {
    const char* value;  // nullptr: unset
    std::string_view marker;  // "file", "link", "folder" or none
    bool active;
  };
  const std::string folder = dir.string();
  const Case cases[] = {
      {nullptr, "file", false},       {" ", "file", false},           {folder.c_str(), "", false},
      {folder.c_str(), "file", true}, {folder.c_str(), "link", false}, {folder.c_str(), "folder", false},
      {"/usr/share", "", false},
  };
  const fs::path marker = dir / catalog_reset::kTestHarnessMarker;
  for (const Case& c : cases) {
    fs::remove_all(marker);
    if (c.marker == "file") write_text(marker, "");
    if (c.marker == "link") fs::create_symlink(dir / "folder", marker);
    if (c.marker == "folder") fs::create_directories(marker);
    if (c.value) ::setenv("CORVANE_SUPPORT_DIR", c.value, 1);
    else ::unsetenv("CORVANE_SUPPORT_DIR");
    EXPECT_EQ(catalog_reset::test_harness_support_dir_active(), c.active)
        << (c.value ? c.value : "(unset)") << " marker=" << c.marker;
  }
  fs::remove_all(marker);
  ::setenv("CORVANE_SUPPORT_DIR", folder.c_str(), 1);
}

}  // namespace
}  // namespace corvane::local_library::catalog_wipe_marker
