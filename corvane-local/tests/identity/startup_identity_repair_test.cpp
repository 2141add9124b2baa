#include <gtest/gtest.h>

#include <stop_token>

#include "support/catalogue_fixture.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/dedupe.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

using testing::CatalogueTest;
using testing::id_text;

class StartupIdentityRepairTest : public CatalogueTest {
 protected:
  // `albums` empty albums, then `tracks` present tracks without an album.
  void fill(int albums, int tracks) {
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(albums) + ") INSERT INTO albums(title, sort_title, created_at, updated_at) SELECT 'A' || i, 'A' || i, 'x', 'x' FROM n");
    if (tracks == 0) return;
    folder();
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(tracks) +
        ") INSERT INTO files(folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
        "modified_at) SELECT " + id_text(folder()) + ", '/music/t' || i, 'r', 'f', 'flac', 1, 'x' FROM n");
    run("INSERT INTO tracks(file_id, title, sort_title) SELECT id, 'T', 'T' FROM files");
  }
  bool heuristic() {
    auto reader = library().read_connection();
    auto holds = windows_one_album_per_track_heuristic(*reader);
    EXPECT_TRUE(holds.ok());
    return holds.ok() && *holds;
  }
};

TEST_F(StartupIdentityRepairTest, EmptyCatalogueNeedsNoWork) {
  EXPECT_FALSE(heuristic());
  auto plan = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->mode, StartupRekeyMode::NoWork);
  EXPECT_EQ(plan->rows_to_check, 0u);
}

TEST_F(StartupIdentityRepairTest, OneAlbumPerTrackHeuristicNeedsManyAlbumsAndWindowsFolders) {
  struct Case {
    int albums;
    int tracks;
    std::string folder_path;
    bool expected;
  };
  const std::vector<Case> cases = {
      {80, 100, "C:/Music", false},
      {81, 100, "C:/Music", true},
      {81, 100, "/Users/me/Music", false},
      {81, 100, "C:\\Music", true},
      {3, 0, "\\\\nas\\share", true},
      {3, 0, "/srv/music", false},
  };
  for (const auto& c : cases) {
    run("DELETE FROM tracks; DELETE FROM files; DELETE FROM albums; DELETE FROM folders");
    folder_.reset();
    add_folder_row(c.folder_path);
    fill(c.albums, c.tracks);
    EXPECT_EQ(heuristic(), c.expected) << c.albums << "/" << c.tracks << " " << c.folder_path;
  }
  auto plan = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->mode, StartupRekeyMode::NoWork);
}

TEST_F(StartupIdentityRepairTest, HeuristicPlanCountsEveryAlbumAndTheRunReportsProgress) {
  add_folder_row("D:/Music");
  fill(5, 0);
  auto plan = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->mode, StartupRekeyMode::WindowsHeuristicFullBackfill);
  EXPECT_EQ(plan->rows_to_check, 5u);

  std::vector<std::uint32_t> done;
  auto report = run_startup_album_identity_repair(
      library(), plan->rows_to_check, true,
      [&](std::uint32_t rows_done, std::uint32_t rows_total, std::uint32_t) {
        EXPECT_EQ(rows_total, 5u);
        done.push_back(rows_done);
      });
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(done, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 5}));
  EXPECT_EQ(report->rows_rekeyed, 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE identity_key IS NULL"), 0);
}

TEST_F(StartupIdentityRepairTest, PoisonedKeysAreReKeyedOneByOneAndMerged) {
  // Written by hand: today's key builder never lets a file path through as the folder token.
  const std::string sep(identity::kKeySeparator);
  const std::string poisoned = "night songs" + sep + "0" + sep + "1" + sep + "pcm" + sep + "C:\\Music\\01.flac";
  ASSERT_TRUE(identity::identity_key_has_windows_full_path_folder_token(poisoned));
  const auto first = album("Night Songs");
  const auto second = album("Night Songs");
  track(first, {.disc = 1, .number = 1}, "/music/night/01.flac");
  track(second, {.disc = 1, .number = 2}, "/music/night/02.flac");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->execute("UPDATE albums SET identity_key = ?1", poisoned).ok());
  }
  auto plan = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->mode, StartupRekeyMode::WindowsPoisonRekey);
  EXPECT_EQ(plan->rows_to_check, 2u);

  testing::EventRecorder events;
  std::uint32_t last_merged = 0;
  auto report = run_startup_album_identity_repair(
      library(), plan->rows_to_check, false,
      [&](std::uint32_t, std::uint32_t, std::uint32_t merged) { last_merged = merged; });
  ASSERT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(report->rows_rekeyed, 2u);
  EXPECT_EQ(report->albums_merged, 1u);
  EXPECT_EQ(last_merged, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
  EXPECT_EQ(events.count("[library] startup windows album folder re-key: rows_rekeyed=2 albums_merged=1"), 1u);
  auto again = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->mode, StartupRekeyMode::NoWork);
}

TEST_F(StartupIdentityRepairTest, AStopKeepsTheCommittedBatchesAndTheNextRunReKeysAndMergesTheRest) {
  // 1100 albums, two of each title, every key poisoned with a file path of its own.
  const std::string sep(identity::kKeySeparator);
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(db->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                            "INSERT INTO albums(title, sort_title, identity_key, created_at, updated_at) "
                            "SELECT 'P' || ((i + 1) / 2), 'P', ?1 || i || '\\01.flac', 'x', 'x' FROM n",
                            "p" + sep + "0" + sep + "1" + sep + "pcm" + sep + "C:\\Music\\")
                    .ok());
  }
  auto plan = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  ASSERT_EQ(plan->rows_to_check, 1100u);

  // The stop comes once the first batch is committed.
  std::stop_source stop;
  auto stopped = run_startup_album_identity_repair(
      library(), plan->rows_to_check, false,
      [&](std::uint32_t rows_done, std::uint32_t, std::uint32_t) {
        if (rows_done > 0) stop.request_stop();
      },
      stop.get_token());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->rows_rekeyed, 500u) << "the first batch, whole";
  EXPECT_EQ(stopped->albums_merged, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1100);

  auto rest = plan_startup_album_identity_repair(library());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest->mode, StartupRekeyMode::WindowsPoisonRekey);
  EXPECT_EQ(rest->rows_to_check, 600u);
  auto finished = run_startup_album_identity_repair(library(), rest->rows_to_check, false, {});
  ASSERT_TRUE(finished.ok()) << finished.error().message;
  EXPECT_FALSE(finished->stopped);
  EXPECT_EQ(finished->rows_rekeyed, 600u);
  EXPECT_EQ(finished->albums_merged, 550u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 550);
  EXPECT_EQ(plan_startup_album_identity_repair(library())->mode, StartupRekeyMode::NoWork);
}

TEST_F(StartupIdentityRepairTest, UnchangedKeyIsNotCountedButTheYearIsStillApplied) {
  const auto id = album("Kept");
  track(id, {.disc = 1, .number = 1});
  run("UPDATE tracks SET year = 1999");
  DbConnectionGuard db = library().connection();
  auto first = apply_album_identity_backfill_row(*db, id, "Kept", std::nullopt, 1, "now");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);
  ASSERT_TRUE(db->exec("UPDATE albums SET year = NULL").ok());
  EXPECT_FALSE(*apply_album_identity_backfill_row(*db, id, "Kept", std::nullopt, 1, "now"));
  EXPECT_EQ(*db->query_one<std::optional<std::int64_t>>("SELECT year FROM albums"), 1999);
}

TEST_F(StartupIdentityRepairTest, ProgressIsLoggedEvery5000RowsAndAtTheEnd) {
  struct Case {
    std::uint32_t done;
    std::uint32_t total;
    bool logged;
  };
  const std::vector<Case> cases = {
      {0, 0, false}, {5000, 5000, true}, {4999, 5000, false}, {4999, 4999, true}, {10000, 20000, true}, {1, 2, false},
  };
  for (const auto& c : cases) {
    testing::EventRecorder events;
    int calls = 0;
    log_startup_rekey_progress(c.done, c.total, 0, [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(events.with_message_prefix("[library] startup windows album folder re-key progress").size(),
              c.logged ? 1u : 0u)
        << c.done << "/" << c.total;
  }
}

TEST_F(StartupIdentityRepairTest, MigrationRefreshWorksWithoutTheLegacyUniqueIndex) {
  const auto id = album("Mixed");
  track(id, {.disc = 1, .number = 1});
  track(id, {.disc = 1, .number = 2, .is_dsd = true});
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(db->exec("DROP INDEX IF EXISTS idx_albums_identity_key_unique").ok());
  ASSERT_TRUE(refresh_album_media_class_identity_keys(*db, "now").ok());
  EXPECT_EQ(*db->query_one<std::int64_t>("SELECT COUNT(*) FROM albums WHERE identity_key IS NOT NULL"), 2);
  EXPECT_TRUE(find_mixed_media_album_ids(*db)->empty());
}

}  // namespace
}  // namespace corvane::local::scanner::dedupe
