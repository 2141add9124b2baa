#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "common/tracing.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/tags/materialize.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/upkeep/startup_windows_album_rekey.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

using namespace std::chrono_literals;
using local_core_test::LocalCoreTest;
using local_library::catalog_init_gate::GateState;

// Holds the start-up re-key and the orphan recovery where a test wants them, through the events
// they emit on their own threads: the re-key at its 5000th row (between batches, holding
// nothing), the recovery right after its first batch commits (still holding the write
// connection). Both go on once opened, or after a minute.
class HoldAtEvents final : public tracing::Subscriber {
 public:
  void on_event(const tracing::Event& event) override {
    if (event.message.starts_with("[library] startup windows album folder re-key progress: rows_done=5000 ")) {
      if (!rekey_held_.exchange(true)) wait_until_opened();
    } else if (event.message.starts_with("[scan] finalize_batch ")) {
      if (recovery_held_.exchange(true)) return;
      {
        std::lock_guard lock(mutex_);
        recovery_waiting_ = true;
      }
      changed_.notify_all();
      wait_until_opened();
    }
  }
  bool wait_for_the_recovery() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return recovery_waiting_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
    }
    changed_.notify_all();
  }

 private:
  void wait_until_opened() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return opened_; });
  }
  std::atomic<bool> rekey_held_{false};
  std::atomic<bool> recovery_held_{false};
  std::mutex mutex_;  // guards recovery_waiting_, opened_
  std::condition_variable changed_;
  bool recovery_waiting_ = false;
  bool opened_ = false;
};

// A stop of the handle's tasks ends the start-up re-key and orphan recovery at their next
// cancel point, with most of their work left, and a later run finishes both. Run in a child
// process, as a stopped task set refuses all work after.
TEST_F(LocalCoreTest, TheHandlesStopEndsTheStartUpReKeyAndOrphanRecoveryEarlyAndALaterRunFinishes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);  // a pass that ignores the stop hangs the stop: fail, not hang
        // The child's own folder (its catalogue is tens of megabytes) goes with it: a death
        // test's child ends without the fixture's tear-down.
        const auto leave = [&](int code) {
          std::error_code ignored;
          std::filesystem::remove_all(root_, ignored);
          std::_Exit(code);
        };
        constexpr int kAlbums = 20000;
        // Staged tags for four of a first fill's batches: the stop, asked once the first is
        // written, leaves the others.
        constexpr int kStagedFiles = 4 * static_cast<int>(local::scanner::tags::kFirstFillBatchRows);
        LocalCoreHandle& core = *core_;
        if (!local_library::commands::ensure_library_read_initialized(core)) leave(2);
        auto opened = sqlite::Database::open(local_core_db_path().string(), sqlite::open_flags::kReadWrite);
        if (!opened) leave(3);
        sqlite::Database db = std::move(*opened);
        (void)db.set_busy_timeout(10s);
        const auto count = [&](const std::string& sql) { return db.query_one<std::int64_t>(sql).value_or(-1); };
        // Albums two to a title, each key poisoned with a file path of its own; one folder of
        // staged tags whose read job is gone.
        const std::string sep(local::identity::kKeySeparator);
        const bool laid =
            db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                       "INSERT INTO albums(title, sort_title, identity_key, created_at, updated_at) "
                       "SELECT 'P' || ((i + 1) / 2), 'P', ?1 || i || '\\01.flac', 'x', 'x' FROM n",
                       "p" + sep + "0" + sep + "1" + sep + "pcm" + sep + "C:\\Music\\", kAlbums)
                .ok() &&
            db.exec("INSERT INTO folders(id, path) VALUES (1, '/music')").ok() &&
            db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                       "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
                       "size_bytes, modified_at, status) SELECT 1, '/music/S/' || i || '.flac', '/music/S/' || i || "
                       "'.flac', 'r', 'f', 'flac', 1, 'x', 'present' FROM n",
                       kStagedFiles)
                .ok();
        local::scanner::tags::TrackTags tags;
        tags.album = "S";
        tags.album_artist = "A";
        tags.artists = {"A"};
        tags.title = "t";
        auto encoded = local::scanner::tags::encode_staged_tags(tags);
        bool staged = laid && encoded && db.exec("BEGIN").ok();
        for (std::int64_t file = 1; staged && file <= kStagedFiles; ++file) {
          staged = local::scanner::tags::stage_encoded_tags_in_transaction(db, file, 1, *encoded).ok();
        }
        if (!staged || !db.exec("COMMIT").ok()) leave(4);

        // Both under way when the stop is asked, whichever is quicker: the re-key has committed
        // its first batch before the recovery starts and is held at its 5000th row; the recovery
        // is held after its first batch, holding the write connection, so the re-key cannot go
        // on either. The stop is asked while both are held.
        std::chrono::steady_clock::duration took{};
        {
          auto holds = std::make_shared<HoldAtEvents>();
          const tracing::ScopedSubscriber holding(holds);
          startup_windows_album_rekey::spawn(core);
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (core.identity_repair.rows_done.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
          }
          spawn_orphan_staged_tags_recovery(core);
          if (!holds->wait_for_the_recovery()) leave(5);
          const auto asked = std::chrono::steady_clock::now();
          core.tasks.request_stop();
          holds->open();
          core.tasks.stop();
          took = std::chrono::steady_clock::now() - asked;
        }
        const bool ended = startup_windows_album_rekey::runs_all_ended(core);
        const std::int64_t poisoned_left = count("SELECT COUNT(*) FROM albums WHERE identity_key LIKE '%C:\\Music\\%'");
        const std::int64_t staged_left = count("SELECT COUNT(*) FROM staged_tags");
        const std::int64_t tracks = count("SELECT COUNT(*) FROM tracks");

        // The next start's runs, here on this thread: the stopped task set takes no new task.
        startup_windows_album_rekey::run(core);
        run_orphan_staged_tags_recovery(core, local::scanner::tags::kStartupOrphanReason);
        const std::int64_t poisoned_after = count("SELECT COUNT(*) FROM albums WHERE identity_key LIKE '%C:\\Music\\%'");
        const std::int64_t albums_after = count("SELECT COUNT(*) FROM albums WHERE title LIKE 'P%'");
        const std::int64_t tracks_after = count("SELECT COUNT(*) FROM tracks");
        std::fprintf(stderr,
                     "stop took %lld ms, ended=%d; left: %lld poisoned, %lld staged, %lld tracks; after: %lld "
                     "poisoned, %lld albums, %lld tracks\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), ended,
                     static_cast<long long>(poisoned_left), static_cast<long long>(staged_left),
                     static_cast<long long>(tracks), static_cast<long long>(poisoned_after),
                     static_cast<long long>(albums_after), static_cast<long long>(tracks_after));
        // The catalogue had no track: the recovery wrote the first fill's batch it was held in,
        // whole, and no other.
        const bool stopped_early = took < 3s && ended && poisoned_left > 0 && staged_left > 0 &&
                                   tracks == local::scanner::tags::kFirstFillBatchRows &&
                                   tracks + staged_left == kStagedFiles;
        const bool finished_later = poisoned_after == 0 && albums_after == kAlbums / 2 && tracks_after == kStagedFiles;
        leave(stopped_early && finished_later ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LocalCoreTest, WarmUpWhoseOverlayFailsOpensTheEngineButNotTheGate) {
  // The engine opens; then a view takes the name of the overlay's health table, which the
  // overlay cannot seed.
  auto opened = init_local_core_for_startup(core());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_FALSE(*opened);
  {
    auto db = sqlite::Database::open(local_core_db_path().string(), sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE VIEW local_library_health AS SELECT 1 AS id").ok());
  }
  ASSERT_FALSE(local_library::commands::finish_library_write_overlay().ok()) << "the view left the overlay working";
  warm_local_core_init(core());
  EXPECT_TRUE(local_core(core()).ok());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Pending);
  EXPECT_TRUE(sink().payloads_of("local-core:catalog-ready").empty());
}

TEST_F(LocalCoreTest, WarmUpAnnouncesBrowseReadiness) {
  warm_local_core_init(core());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Ready);
  EXPECT_EQ(sink().payloads_of("local-core:catalog-ready").size(), 1u);
}

// A start that meets the catalogue held by the other program (a write transaction of its own,
// or its migration lock) waits for it and then opens the same catalogue: no failure, no rebuild.
TEST_F(LocalCoreTest, WarmUpWaitsForACatalogueHeldElsewhereAndKeepsIt) {
  using HoldFor = std::function<std::function<void()>()>;  // takes the hold, answers its release
  const std::vector<std::pair<std::string, HoldFor>> holds = {
      {"write transaction",
       [] {
         auto other = std::make_shared<Result<sqlite::Database>>(
             sqlite::Database::open(local_core_db_path().string(), sqlite::open_flags::kReadWrite));
         EXPECT_TRUE(other->ok() && (*other)->exec("BEGIN EXCLUSIVE").ok());
         return std::function<void()>([other] { (void)(*other)->exec("COMMIT"); });
       }},
      {"migration lock",
       [] {
         auto held = std::make_shared<std::optional<Result<local::db::migration_lock::DbMigrationLock>>>(
             local::db::migration_lock::DbMigrationLock::acquire_exclusive(local_core_db_path(), 2s));
         EXPECT_TRUE((*held)->ok());
         return std::function<void()>([held] { held->reset(); });
       }},
  };
  {
    auto engine = local_core(core());
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->add_folder(root_).ok());
  }
  for (const auto& [name, hold] : holds) {
    SCOPED_TRACE(name);
    release_catalog_db_handles(core());
    local_library::catalog_init_gate::set_and_wake(core(), GateState::Pending);
    auto release = hold();
    std::thread releaser([&release] {
      std::this_thread::sleep_for(1s);
      release();
    });
    warm_local_core_init(core());
    releaser.join();
    EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Ready);
    auto engine = local_core(core());
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    EXPECT_FALSE((*engine)->is_read_only());
    auto folders = (*engine)->list_folders();
    ASSERT_TRUE(folders.ok());
    EXPECT_EQ(folders->size(), 1u) << "the catalogue was replaced";
  }
}

TEST_F(LocalCoreTest, RetryReopensAndReportsRecovery) {
  auto first = local_core(core());
  ASSERT_TRUE(first.ok());
  const auto* before = first->get();
  first = Error("");
  ASSERT_TRUE(retry_local_core_init(core()).ok());
  auto again = local_core(core());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), before);
  const auto recovered = sink().payloads_of("local_core_init_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], R"({"db_path":")" + local_core_db_path().string() + "\"}");
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Ready);
}

TEST_F(LocalCoreTest, ResetReplacesTheCatalogueWithAnEmptyOne) {
  {
    auto engine = local_core(core());
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->add_folder(root_).ok());
  }
  auto reset = reset_local_database(core());
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  auto engine = local_core(core());
  ASSERT_TRUE(engine.ok());
  auto folders = (*engine)->list_folders();
  ASSERT_TRUE(folders.ok());
  EXPECT_TRUE(folders->empty());
  EXPECT_EQ(sink().payloads_of("local_core_reset_complete").size(), 1u);
}

TEST_F(LocalCoreTest, WriteGateRunsTheOverlayOnceAndAgainAfterAReset) {
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(core()).ok());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Ready);
  auto engine = local_core(core());
  ASSERT_TRUE(engine.ok());
  auto has_meta = (*engine)->with_write_connection([](sqlite::Database& db) {
    return db.query_one<std::string>("SELECT value FROM library_meta WHERE key = 'catalog_version'");
  });
  ASSERT_TRUE(has_meta.ok()) << has_meta.error().message;
  EXPECT_EQ(*has_meta, "1");
  local_library::commands::reset_library_write_initialized(core());
  EXPECT_EQ(local_library::catalog_init_gate::state(core()), GateState::Pending);
  ASSERT_TRUE(local_library::commands::ensure_library_write_initialized(core()).ok());
  EXPECT_EQ(sink().payloads_of("local-core:catalog-ready").size(), 2u);
  // A pending upgrade refuses writes with its message.
  local_library::commands::reset_library_write_initialized(core());
  ASSERT_TRUE(
      local_library::commands::mark_library_read_degraded(core(), "upgrade waits")
          .ok());
  auto refused = local_library::commands::ensure_library_write_initialized(core());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "library upgrade pending: upgrade waits");
  local_library::commands::reset_library_write_initialized(core());
}

TEST_F(LocalCoreTest, ResetWaitsForNoOneButRefusesWhileAnotherEngineHasTheCatalogue) {
  ASSERT_TRUE(local_core(core()).ok());
  // A second engine on the same file stands for the other program.
  auto other = local::LocalLibrary::open(build_engine_config(local_core_db_path()));
  ASSERT_TRUE(other.ok()) << other.error().message;
  auto refused = reset_local_database(core());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "database reset refused: the catalog is open in another process");
  EXPECT_TRUE(std::filesystem::exists(local_core_db_path()));
}

}  // namespace
}  // namespace corvane::local_core_adapter
