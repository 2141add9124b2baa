#include <gtest/gtest.h>

#include "corvane-local/clock_text.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local::testing {
namespace {

namespace queue = scanner::enrichment_queue;

class EnrichmentStartupTest : public EngineTest {
 protected:
  std::int64_t count(const std::string& sql) {
    DbConnectionGuard db = library().connection();
    return db->query_one<std::int64_t>(sql).value_or(-1);
  }
  std::uint32_t run(Result<std::uint32_t> (*step)(sqlite::Database&)) {
    DbConnectionGuard db = library().connection();
    auto counted = step(*db);
    EXPECT_TRUE(counted.ok()) << (counted.ok() ? "" : counted.error().message);
    return counted.value_or(0);
  }
};

TEST_F(EnrichmentStartupTest, OnlyClaimsOlderThanTheLeaseAreTakenBack) {
  const std::string old_time = catalogue_time_text(time::SystemTime(std::chrono::system_clock::now() - std::chrono::hours(1)));
  exec_insert("INSERT INTO scan_jobs(file_path, job_type, status, worker_id, created_at, updated_at) VALUES "
              "('enrich:album:1', 'enrich_album', 'running', 4, '" + old_time + "', '" + old_time + "'), "
              "('enrich:album:2', 'enrich_album', 'running', 5, '" + catalogue_now_text() + "', '" +
              catalogue_now_text() + "')");
  EXPECT_EQ(run(queue::reclaim_stale_running_enrichment_jobs), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND file_path = 'enrich:album:2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND worker_id IS NULL"), 1);
}

// The start-up reclaim keeps to claims past the lease because the engine's open has already
// put back every running row when no other engine has the catalogue open; while another one
// has it open, a fresh claim is that engine's worker at work and is not handed out again.
TEST_F(EnrichmentStartupTest, AFreshClaimIsLeftToAnotherOpenEngineAndTakenBackWhenTheEngineOpensAlone) {
  exec_insert("INSERT INTO scan_jobs(file_path, job_type, status, worker_id, created_at, updated_at) VALUES "
              "('enrich:album:2', 'enrich_album', 'running', 5, '" + catalogue_now_text() + "', '" +
              catalogue_now_text() + "')");
  const std::string running = "SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND file_path = 'enrich:album:2'";
  {
    auto second = LocalLibrary::open(config_in(dir_.path()));
    ASSERT_TRUE(second.ok()) << second.error().message;
    DbConnectionGuard db = second->connection();
    auto reclaimed = queue::reclaim_stale_running_enrichment_jobs(*db);
    ASSERT_TRUE(reclaimed.ok()) << reclaimed.error().message;
    EXPECT_EQ(*reclaimed, 0u);
    EXPECT_EQ(db->query_one<std::int64_t>(running).value_or(-1), 1);
  }
  library_.reset();
  auto alone = LocalLibrary::open(config_in(dir_.path()));
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  library_.emplace(std::move(*alone));
  EXPECT_EQ(count(running), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND worker_id IS NULL AND "
                  "file_path = 'enrich:album:2'"),
            1);
}

TEST_F(EnrichmentStartupTest, HistoricalFailuresGiveUpOnceAndRequeueFillsTheGaps) {
  exec_insert("INSERT INTO artists(id, name, sort_name) VALUES (1, 'Ann', 'ann'), (2, 'Bob', 'bob')");
  exec_insert("INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) VALUES "
              "(10, 'Tried', 'tried', 1, 'x', 'x'), (11, 'Fresh', 'fresh', 1, 'x', 'x')");
  for (int i = 0; i < 3; ++i) {
    exec_insert("INSERT INTO scan_jobs(file_path, job_type, status, created_at, updated_at) VALUES "
                "('enrich:album:10', '" + std::string(i == 0 ? "enrich_album" : i == 1 ? "enrich_album_art" : "enrich_album_qobuz") +
                "', 'complete', 'x', 'x')");
  }
  EXPECT_EQ(run(queue::repair_historical_enrichment_failure_budget), 1u);
  EXPECT_EQ(run(queue::repair_historical_enrichment_failure_budget), 0u);
  EXPECT_EQ(count("SELECT enrichment_failure_count FROM albums WHERE id = 10"), 3);
  // Album 11 gets a job (its artist comes with it); Bob is queued on his own.
  EXPECT_EQ(run(queue::requeue_incomplete_enrichment_jobs), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = 'enrich:album:11'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending' AND file_path = 'enrich:artist:2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_jobs WHERE file_path = 'enrich:album:10' AND status = 'pending'"), 0);
  EXPECT_EQ(run(queue::requeue_incomplete_enrichment_jobs), 0u);
}

}  // namespace
}  // namespace corvane::local::testing
