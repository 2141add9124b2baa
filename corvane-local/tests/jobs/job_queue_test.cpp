#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "common/blake3.hpp"
#include "corvane-local/clock_text.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/jobs/dispatch.hpp"
#include "corvane-local/jobs/reasons.hpp"

namespace corvane::local {
namespace {

using jobs::ClaimedJob;
using testing::EngineTest;
using testing::EventRecorder;

class JobQueue : public EngineTest {
 protected:
  ClaimedJob claim(std::optional<std::vector<std::int64_t>> folders = std::nullopt) {
    auto attempt = library().atomic_claim_read_tags_job(folders, std::int64_t{1});
    EXPECT_TRUE(attempt.ok());
    EXPECT_TRUE(std::holds_alternative<jobs::Claimed>(*attempt));
    return std::holds_alternative<jobs::Claimed>(*attempt) ? std::get<jobs::Claimed>(*attempt).job
                                                           : ClaimedJob{};
  }
  ClaimedJob claim_aux() {
    auto attempt = library().atomic_claim_auxiliary_job();
    EXPECT_TRUE(attempt.ok() && std::holds_alternative<jobs::Claimed>(*attempt));
    return std::get<jobs::Claimed>(*attempt).job;
  }
};

TEST_F(JobQueue, claims_take_the_lowest_pending_job_of_the_scope) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t seven = add_job("read_tags", folder, std::nullopt, "/m/7");
  const std::int64_t three = add_job("read_tags", folder, std::nullopt, "/m/3");
  exec_insert("UPDATE scan_jobs SET id = 70 WHERE id = " + std::to_string(seven));
  exec_insert("UPDATE scan_jobs SET id = 30 WHERE id = " + std::to_string(three));
  EXPECT_EQ(claim(std::vector<std::int64_t>{folder}).id, 30);
  auto empty_scope = library().atomic_claim_read_tags_job(std::vector<std::int64_t>{}, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<jobs::Empty>(*empty_scope));
  auto other = library().atomic_claim_read_tags_job(std::vector<std::int64_t>{folder + 1}, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<jobs::Empty>(*other));
  EXPECT_EQ(scalar<std::int64_t>("SELECT worker_id FROM scan_jobs WHERE id = 30"), 1);
}

TEST_F(JobQueue, a_batch_claim_takes_the_lowest_pending_jobs_and_names_each_one) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t other = add_folder_row("/o");
  std::vector<std::int64_t> ours;
  for (int i = 0; i < 5; ++i) {
    ours.push_back(add_job("read_tags", folder, std::nullopt, "/m/" + std::to_string(i)));
    add_job("read_tags", other, std::nullopt, "/o/" + std::to_string(i));
  }
  add_job("hash_file", folder, std::nullopt, "/m/h");
  testing::EventRecorder events;
  auto first = library().atomic_claim_read_tags_jobs(std::vector<std::int64_t>{folder}, std::int64_t{3}, 3);
  ASSERT_TRUE(first.ok() && std::holds_alternative<jobs::ClaimedSeveral>(*first));
  std::vector<std::int64_t> ids;
  for (const auto& job : std::get<jobs::ClaimedSeveral>(*first).jobs) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{ours[0], ours[1], ours[2]}));
  EXPECT_EQ(events.count("claimed read_tags job"), 3u);
  auto rest = library().atomic_claim_read_tags_jobs(std::vector<std::int64_t>{folder}, std::int64_t{3}, 10);
  ASSERT_TRUE(rest.ok() && std::holds_alternative<jobs::ClaimedSeveral>(*rest));
  EXPECT_EQ(std::get<jobs::ClaimedSeveral>(*rest).jobs.size(), 2u);
  auto none = library().atomic_claim_read_tags_jobs(std::vector<std::int64_t>{folder}, std::int64_t{3}, 10);
  EXPECT_TRUE(std::holds_alternative<jobs::Empty>(*none));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running' AND worker_id = 3 "
                                 "AND claim_token = 1 AND folder_id = " + std::to_string(folder)),
            5);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), 6);
}

TEST_F(JobQueue, a_batch_claim_passes_over_jobs_another_claim_holds) {
  const std::int64_t folder = add_folder_row("/m");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    // Every other job is held by a live claim of another worker.
    const std::string status = i % 2 == 1 ? "running" : "pending";
    ids.push_back(add_job("read_tags", folder, std::nullopt, "/m/" + std::to_string(i), 0, 3, status));
  }
  exec_insert("UPDATE scan_jobs SET worker_id = 9, claim_token = 4 WHERE status = 'running'");
  for (const std::size_t size : {2u, 5u}) {
    auto attempt = library().atomic_claim_read_tags_jobs(std::vector<std::int64_t>{folder}, std::int64_t{1}, size);
    ASSERT_TRUE(attempt.ok() && std::holds_alternative<jobs::ClaimedSeveral>(*attempt));
    for (const auto& job : std::get<jobs::ClaimedSeveral>(*attempt).jobs) {
      EXPECT_EQ((job.id - ids[0]) % 2, 0) << "took held job " << job.id;
      EXPECT_EQ(job.claim_token, 1);
    }
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE worker_id = 9 AND claim_token = 4 "
                                 "AND status = 'running'"),
            3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE worker_id = 1 AND status = 'running'"), 3);
}

TEST_F(JobQueue, opening_beside_a_live_engine_puts_back_only_claims_past_the_lease) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t recent = add_job("read_tags", folder, std::nullopt, "/m/recent", 0, 3, "running");
  const std::int64_t stale = add_job("read_tags", folder, std::nullopt, "/m/stale", 0, 3, "running");
  exec_insert("UPDATE scan_jobs SET updated_at = '2001-01-01T00:00:00+00:00' WHERE id = " + std::to_string(stale));
  exec_insert("UPDATE scan_jobs SET updated_at = '" + catalogue_now_text() + "' WHERE id = " + std::to_string(recent));
  // This test's engine is still open: the recent claim may belong to a live worker.
  auto second = LocalLibrary::open(testing::config_in(dir_.path()));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(job_status(recent), "running");
  EXPECT_EQ(job_status(stale), "pending");
}

TEST_F(JobQueue, racing_claimers_never_share_a_job) {
  const std::int64_t folder = add_folder_row("/m");
  for (int i = 0; i < 200; ++i) add_job("read_tags", folder, std::nullopt, "/m/" + std::to_string(i));
  std::mutex mutex;
  std::vector<std::int64_t> claimed;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 6; ++t) {
    claimers.emplace_back([&] {
      while (true) {
        auto attempt = library().atomic_claim_read_tags_job(std::nullopt, std::nullopt);
        if (!attempt || std::holds_alternative<jobs::Empty>(*attempt)) return;
        if (auto* got = std::get_if<jobs::Claimed>(&*attempt)) {
          std::lock_guard lock(mutex);
          claimed.push_back(got->job.id);
        }
      }
    });
  }
  for (auto& c : claimers) c.join();
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed.size(), 200u);
  EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end());
}

TEST_F(JobQueue, failures_retry_within_the_budget_then_fail_for_good) {
  const std::int64_t id = add_job("hash_file", std::nullopt, std::nullopt, "/x", 1, 3);
  ClaimedJob job = claim_aux();
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(LocalLibrary::fail_job_on_connection(*db, job, "oops").ok());
  }
  EXPECT_EQ(job_status(id), "pending");
  EXPECT_EQ(job_attempts(id), 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT worker_id IS NULL FROM scan_jobs"), 1);
  job = claim_aux();
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(LocalLibrary::fail_job_on_connection(*db, job, "oops").ok());
  }
  EXPECT_EQ(job_status(id), "failed");
  EXPECT_EQ(job_attempts(id), 3);
}

TEST_F(JobQueue, a_late_transition_of_an_earlier_claim_changes_nothing) {
  const std::int64_t id = add_job("read_tags", std::nullopt, std::nullopt, "/m/a");
  const ClaimedJob first = claim();
  ASSERT_EQ(*library().reclaim_running_jobs(), 1);
  const ClaimedJob second = claim();
  EXPECT_NE(first.claim_token, second.claim_token);
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(LocalLibrary::complete_job_on_connection(*db, first).ok());
  }
  EXPECT_EQ(job_status(id), "running");
  ASSERT_TRUE(library().revert_claimed_job(first).ok());
  EXPECT_EQ(job_status(id), "running");
  {
    DbConnectionGuard db = library().connection();
    ASSERT_TRUE(LocalLibrary::complete_job_on_connection(*db, second).ok());
  }
  EXPECT_EQ(job_status(id), "complete");
  ASSERT_TRUE(library().revert_claimed_job(second).ok());
  EXPECT_EQ(job_status(id), "complete");
  EXPECT_EQ(*library().reclaim_running_jobs(), 0);
}

TEST_F(JobQueue, generation_fence_releases_read_tags_once_then_fails_it) {
  const std::int64_t tags = add_job("read_tags", std::nullopt, std::nullopt, "/m/a");
  ClaimedJob job = claim();
  ASSERT_TRUE(library().cancel_job_stale_generation(job).ok());
  EXPECT_EQ(job_status(tags), "pending");
  job = claim();
  ASSERT_TRUE(library().cancel_job_stale_generation(job).ok());
  EXPECT_EQ(job_status(tags), "failed");
  EXPECT_EQ(job_attempts(tags), 3);

  const std::int64_t hash = add_job("hash_file", std::nullopt, std::nullopt, "/m/h");
  ASSERT_TRUE(library().cancel_job_stale_generation(claim_aux()).ok());
  EXPECT_EQ(job_status(hash), "failed");
}

TEST_F(JobQueue, orphan_recovery_requeues_refused_commits_of_files_without_tracks) {
  const std::int64_t folder = add_folder_row("/m");
  const auto failed_job = [&](const std::string& path, const std::string& error, bool with_track) {
    const std::int64_t file = add_file_row(folder, path);
    if (with_track) {
      exec_insert("INSERT INTO tracks(file_id, title, sort_title) VALUES (" + std::to_string(file) +
                  ", 't', 't')");
    }
    const std::int64_t id = add_job("read_tags", folder, file, path, 1, 3, "failed");
    exec_insert("UPDATE scan_jobs SET last_error = '" + error + "' WHERE id = " + std::to_string(id));
    return id;
  };
  const std::int64_t refused = failed_job("/m/1", "x persist refused y", false);
  const std::int64_t with_track = failed_job("/m/2", "persist_refused_during_reclaim", true);
  const std::int64_t stale = failed_job("/m/3", "stale_generation", false);
  const std::int64_t requeued = failed_job("/m/4", "requeued_after_generation_bump", false);
  EXPECT_EQ(*library().requeue_orphaned_read_tags_recovery({folder}), 1u);
  EXPECT_EQ(job_status(refused), "pending");
  EXPECT_EQ(job_status(with_track), "failed");
  EXPECT_EQ(job_status(stale), "failed");
  EXPECT_EQ(job_status(requeued), "failed");
  EXPECT_EQ(*library().requeue_orphaned_read_tags_recovery({}), 0u);
}

TEST_F(JobQueue, processor_outcomes_by_kind_and_failure) {
  const std::int64_t folder = add_folder_row("/m");
  // A forced failure: retried twice, then skipped. The ledger keeps entries for audio files
  // only, so the hook's name leaves none behind.
  const std::int64_t forced = add_job("read_tags", folder, std::nullopt, "__force_fail__");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*library().process_one_pending_job_for_folder_ids({folder}));
  EXPECT_EQ(job_status(forced), "skipped");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE file_path = '__force_fail__'"), 0);

  const std::int64_t scan_file = add_job("scan_file", std::nullopt, std::nullopt, "/m/s");
  {
    auto attempt = library().atomic_claim_read_tags_job(std::nullopt, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<jobs::Empty>(*attempt));
    exec_insert("UPDATE scan_jobs SET status = 'running' WHERE id = " + std::to_string(scan_file));
    library().process_claimed_job(ClaimedJob{scan_file, "scan_file", std::nullopt, std::nullopt,
                                             "/m/s", 0, 3, 0});
  }
  EXPECT_EQ(job_status(scan_file), "skipped");
  EXPECT_EQ(scalar("SELECT last_error FROM scan_jobs WHERE id = " + std::to_string(scan_file)),
            "scan_file is handled by start_scan");

  // A hash job of a file that cannot be read is set aside at its first failure.
  const std::int64_t missing_file = add_file_row(folder, "/m/missing.flac");
  const std::int64_t hash = add_job("hash_file", folder, missing_file, "/m/missing.flac");
  ASSERT_TRUE(*library().process_one_pending_auxiliary_job());
  EXPECT_EQ(job_status(hash), "skipped");
  EXPECT_EQ(skip_reason("/m/missing.flac"), "hash_error/tag_error");
  EXPECT_NE(scalar("SELECT last_error FROM scan_jobs WHERE id = " + std::to_string(hash))
                .find("I/O error at /m/missing.flac: "),
            std::string::npos);

  EXPECT_EQ(jobs::drain_auxiliary_scan_jobs_blocking(library()), std::make_pair(0u, 0u));
}

TEST_F(JobQueue, a_drain_asked_to_stop_leaves_its_jobs_pending) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t hash = add_job("hash_file", folder, std::nullopt, write_file("a.flac", "a").string());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(jobs::drain_auxiliary_scan_jobs_blocking(library(), stopped.get_token()), std::make_pair(0u, 0u));
  EXPECT_EQ(job_status(hash), "pending");
  EXPECT_EQ(jobs::drain_auxiliary_scan_jobs_blocking(library()), std::make_pair(1u, 0u));
}

TEST_F(JobQueue, hash_jobs_store_the_blake3_of_the_content) {
  const std::int64_t folder = add_folder_row("/m");
  const std::string content(100000, 'q');
  const auto path = write_file("a b.flac", content);
  const auto empty = write_file("empty.flac", "");
  const std::int64_t file = add_file_row(folder, path.string());
  const std::int64_t empty_file = add_file_row(folder, empty.string());
  add_job("hash_file", folder, file, std::nullopt);
  add_job("hash_file", folder, std::nullopt, empty.string());
  EXPECT_EQ(jobs::drain_auxiliary_scan_jobs_blocking(library()), std::make_pair(2u, 0u));
  EXPECT_EQ(scalar("SELECT content_hash FROM files WHERE id = " + std::to_string(file)),
            blake3::hash_hex(content));
  EXPECT_EQ(scalar("SELECT content_hash FROM files WHERE id = " + std::to_string(empty_file)),
            blake3::hash_hex(""));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'"), 2);

  auto neither = library().hash_file_for_job(std::nullopt, std::nullopt);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message, "invalid path: <missing hash job file>");
}

TEST_F(JobQueue, hash_lookup_by_path_prefers_the_key_match) {
  const std::int64_t folder = add_folder_row("/m");
  const auto path = write_file("k.flac", "key");
  const std::int64_t by_path = add_file_row(folder, path.string());
  exec_insert("UPDATE files SET path_key = 'other' WHERE id = " + std::to_string(by_path));
  const std::int64_t by_key = add_file_row(folder, "/elsewhere");
  exec_insert("UPDATE files SET path_key = '" + path.string() + "' WHERE id = " + std::to_string(by_key));
  auto hashed = library().hash_file_bytes_for_job_io(std::nullopt, path.string());
  ASSERT_TRUE(hashed.ok()) << hashed.error().message;
  EXPECT_EQ(hashed->file_id, by_key);
  EXPECT_EQ(hashed->digest, blake3::hash_hex("key"));
}

TEST_F(JobQueue, abandoned_claims_are_released_by_their_reason) {
  const std::int64_t ack = add_job("read_tags", std::nullopt, std::nullopt, "/m/ack");
  ASSERT_TRUE(library().release_claimed_job_after_worker_abandon(claim(), "parallel scan writer ack timed out").ok());
  EXPECT_EQ(job_status(ack), "skipped");
  EXPECT_EQ(skip_reason("/m/ack"), "timeout/timeout");

  const std::int64_t locked = add_job("read_tags", std::nullopt, std::nullopt, "/m/locked");
  ClaimedJob job = claim();
  ASSERT_TRUE(library().release_claimed_job_after_worker_abandon(job, "database is locked").ok());
  EXPECT_EQ(job_status(locked), "pending");
  EXPECT_EQ(job_attempts(locked), 1);
  // The claim is no longer running: nothing changes.
  ASSERT_TRUE(library().release_claimed_job_after_worker_abandon(job, "database is locked").ok());
  EXPECT_EQ(job_attempts(locked), 1);
}

TEST(JobReasons, classification_table) {
  const auto job_of = [](std::string kind) {
    ClaimedJob job;
    job.id = 1;
    job.job_type = std::move(kind);
    return job;
  };
  ClaimedJob hash = job_of("hash_file");
  ClaimedJob tags = job_of("read_tags");
  ClaimedJob art = job_of("extract_artwork");
  EXPECT_TRUE(jobs::should_terminalize_dispatch_failure(hash, "I/O error at /x: No such file"));
  EXPECT_FALSE(jobs::should_terminalize_dispatch_failure(hash, "timed out after 120s"));
  EXPECT_FALSE(jobs::should_terminalize_dispatch_failure(tags, "anything"));
  EXPECT_TRUE(jobs::should_terminalize_dispatch_failure(tags, "UNIQUE constraint failed: x"));
  EXPECT_TRUE(jobs::is_artwork_hash_unique_conflict("UNIQUE constraint failed: artwork.hash"));
  EXPECT_TRUE(jobs::should_terminalize_abandon_immediately(tags, "ack timed out"));
  EXPECT_FALSE(jobs::should_terminalize_abandon_immediately(tags, "database is locked"));
  EXPECT_TRUE(jobs::should_terminalize_abandon_immediately(art, "timed out after 195s"));
  EXPECT_TRUE(jobs::is_deterministic_tag_parse_failure("Failed To Parse header"));
  EXPECT_TRUE(jobs::is_stale_generation_failure_reason("abandoned_by_fence"));
  EXPECT_EQ(jobs::terminal_skip_category("TIMED OUT"), scan_skips::ScanSkipCategory::Timeout);
}

}  // namespace
}  // namespace corvane::local
