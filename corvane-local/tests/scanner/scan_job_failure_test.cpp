#include <gtest/gtest.h>

#include "corvane-local/clock_text.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local {
namespace {

using namespace std::chrono_literals;

class ScanJobFailureTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder_ = add_folder_row("/m");
    other_folder_ = add_folder_row("/n");
  }
  void set_job(std::int64_t id, const std::string& assignments) {
    exec_insert("UPDATE scan_jobs SET " + assignments + " WHERE id = " + std::to_string(id));
  }
  std::int64_t add_run(std::int64_t folder, const std::string& status) {
    return exec_insert("INSERT INTO scan_runs(folder_id, started_at, status) VALUES (" +
                       std::to_string(folder) + ", 't', '" + status + "')");
  }
  std::string updated_ago(std::chrono::seconds age) {
    return catalogue_time_text(time::system_clock().now_system() - age);
  }

  std::int64_t folder_ = 0;
  std::int64_t other_folder_ = 0;
};

TEST_F(ScanJobFailureTest, ForceFailRequeuesTagReadsFailsOtherJobsAndClosesRuns) {
  const auto exhausted = add_job("read_tags", folder_, std::nullopt, "/m/a.flac", 3, 3, "running");
  const auto fresh = add_job("read_tags", folder_, std::nullopt, "/m/b.flac", 1, 3, "running");
  const auto artwork = add_job("extract_artwork", folder_, std::nullopt, "/m/c.flac", 0, 3, "running");
  const auto pathless = add_job("hash_file", folder_, std::nullopt, std::nullopt, 0, 3, "running");
  const auto elsewhere = add_job("read_tags", other_folder_, std::nullopt, "/n/d.flac", 0, 3, "running");
  const auto enrich = add_job("enrich_album", std::nullopt, std::nullopt, "key", 0, 3, "running");
  set_job(exhausted, "worker_id = 4");
  const auto running_run = add_run(folder_, "running");
  const auto complete_run = add_run(folder_, "complete");
  scan_skips::set_active_scan_run_map(library().scan_session(), {{folder_, running_run}});

  auto changed = scan_skips::fail_running_scan_jobs_with_deadline(
      library(), {folder_, other_folder_}, "scan supervisor force-finalize", 1s);
  scan_skips::clear_active_scan_run_map(library().scan_session());
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 5u);

  EXPECT_EQ(job_status(exhausted), "pending");
  EXPECT_EQ(job_attempts(exhausted), 2);
  EXPECT_EQ(job_attempts(fresh), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE worker_id IS NOT NULL"), 0);
  EXPECT_EQ(scalar("SELECT last_error FROM scan_jobs WHERE id = " + std::to_string(fresh)),
            "scan supervisor force-finalize");
  EXPECT_EQ(job_status(artwork), "failed");
  EXPECT_EQ(job_attempts(artwork), 3);
  EXPECT_EQ(job_status(pathless), "failed");
  EXPECT_EQ(job_status(elsewhere), "pending");
  EXPECT_EQ(job_status(enrich), "running");

  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips"), 4);
  EXPECT_EQ(skip_reason("/m/a.flac"), "watchdog/timeout");
  EXPECT_EQ(scalar<std::int64_t>("SELECT scan_run_id FROM scan_skips WHERE file_path = '/m/c.flac'"),
            running_run);
  EXPECT_EQ(scalar<std::int64_t>("SELECT scan_run_id IS NULL FROM scan_skips WHERE file_path = '/n/d.flac'"), 1);

  EXPECT_EQ(scalar("SELECT status || '/' || (finished_at IS NOT NULL) FROM scan_runs WHERE id = " +
                   std::to_string(running_run)),
            "incomplete/1");
  EXPECT_EQ(scalar("SELECT status FROM scan_runs WHERE id = " + std::to_string(complete_run)),
            "complete");
}

TEST_F(ScanJobFailureTest, ForceFailClosesARunningScanRunEvenWithoutJobs) {
  const auto run = add_run(folder_, "running");
  auto changed = scan_skips::fail_running_scan_jobs_with_deadline(library(), {folder_}, "x", 1s);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 0u);
  EXPECT_EQ(scalar("SELECT status FROM scan_runs WHERE id = " + std::to_string(run)), "incomplete");
}

TEST_F(ScanJobFailureTest, BusyWriteConnectionLeavesJobsRunning) {
  const auto job = add_job("read_tags", folder_, std::nullopt, "/m/a.flac", 0, 3, "running");
  testing::EventRecorder events;
  DbConnectionGuard held = library().connection();
  auto logged = scan_skips::fail_running_scan_jobs_with_deadline(library(), {folder_}, "x", 30ms);
  ASSERT_TRUE(logged.ok());
  EXPECT_EQ(*logged, 0u);
  EXPECT_EQ(events.count("force-fail skipped — write mutex busy after bounded wait"), 1u);
  auto tried = scan_skips::try_fail_running_scan_jobs_for_folder_ids(library(), {folder_}, "x", 30ms);
  ASSERT_TRUE(tried.ok());
  EXPECT_TRUE(std::holds_alternative<scan_skips::WriteConnectionBusy>(*tried));
  EXPECT_EQ(scalar("SELECT status FROM scan_jobs WHERE id = " + std::to_string(job)), "running");
}

TEST_F(ScanJobFailureTest, StalePassSkipsOnlyJobsOlderThanTheAge) {
  const auto old_job = add_job("read_tags", folder_, std::nullopt, "/m/old.flac", 0, 3, "running");
  const auto young_job = add_job("extract_artwork", folder_, std::nullopt, "/m/young.flac", 0, 3, "running");
  set_job(old_job, "worker_id = 2, updated_at = '" + updated_ago(211s) + "'");
  set_job(young_job, "updated_at = '" + updated_ago(209s) + "'");
  auto changed = scan_skips::fail_stale_running_scan_jobs_for_folder_ids(
      library(), {folder_}, 210s, "scan job exceeded running watchdog budget");
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 1u);
  EXPECT_EQ(job_status(old_job), "skipped");
  EXPECT_EQ(job_attempts(old_job), 3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT worker_id IS NULL FROM scan_jobs WHERE id = " +
                                 std::to_string(old_job)),
            1);
  EXPECT_EQ(job_status(young_job), "running");
  EXPECT_EQ(skip_reason("/m/old.flac"), "watchdog/timeout");

  // An age of zero counts as one second.
  set_job(young_job, "updated_at = '" + updated_ago(2s) + "'");
  auto zero = scan_skips::fail_stale_running_scan_jobs_for_folder_ids(library(), {folder_}, 0s, "x");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 1u);
}

TEST_F(ScanJobFailureTest, StalePassWithoutStaleJobsDoesNotWaitForTheWriteConnection) {
  add_job("read_tags", folder_, std::nullopt, "/m/a.flac", 0, 3, "running");
  DbConnectionGuard held = library().connection();
  auto changed = scan_skips::fail_stale_running_scan_jobs_for_folder_ids(library(), {folder_}, 210s, "x");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 0u);
}

TEST_F(ScanJobFailureTest, JobCountsIgnoreEnrichmentAndReadZeroWithoutJobs) {
  for (const auto& [status, n] : std::vector<std::pair<std::string, int>>{
           {"pending", 2}, {"running", 1}, {"complete", 4}, {"failed", 1}, {"skipped", 1}}) {
    for (int i = 0; i < n; ++i) add_job("read_tags", folder_, std::nullopt, std::nullopt, 0, 3, status);
  }
  add_job("enrich_album", folder_, std::nullopt, "k", 0, 3, "pending");
  auto counts = scan_skips::scan_job_status_counts_for_folder_ids(library(), {folder_});
  auto outcome = scan_skips::scan_job_outcome_summary_for_folder_ids(library(), {folder_});
  ASSERT_TRUE(counts.ok() && outcome.ok());
  EXPECT_EQ(*counts, (scan_skips::JobStatusCounts{2, 1}));
  EXPECT_EQ(*outcome, (scan_skips::JobOutcomeSummary{4, 2, 3}));
  auto empty_counts = scan_skips::scan_job_status_counts_for_folder_ids(library(), {other_folder_});
  auto empty_outcome = scan_skips::scan_job_outcome_summary_for_folder_ids(library(), {other_folder_});
  ASSERT_TRUE(empty_counts.ok() && empty_outcome.ok());
  EXPECT_EQ(*empty_counts, scan_skips::JobStatusCounts{});
  EXPECT_EQ(*empty_outcome, scan_skips::JobOutcomeSummary{});
}

}  // namespace
}  // namespace corvane::local
