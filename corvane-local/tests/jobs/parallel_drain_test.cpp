#include <gtest/gtest.h>

#include <thread>

#include "common/blake3.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/jobs/handlers.hpp"

namespace corvane::local::jobs::parallel_drain {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::EventRecorder;

// Read-tags work for the tests: the "tags" of a file are its BLAKE3 digest, stored as its
// content hash. Paths containing "slow" take a while; paths containing "unstorable" fail to
// persist.
struct DigestTags : DecodedTags {
  std::int64_t file_id = 0;
  std::string digest;
};

class DigestHandlers : public JobHandlers {
 public:
  std::atomic<int> decodes{0};
  std::chrono::milliseconds step_limit{300};
  std::chrono::milliseconds step_sleep{1500};

  Status read_tags_for_job(LocalLibrary&, const ClaimedJob&) override { return Error("unused"); }
  TagDecodeResult decode_read_tags_for_job(LocalLibrary& library, std::optional<std::int64_t> file_id,
                                           const std::optional<std::string>& path) override {
    ++decodes;
    if (path && path->find("watched") != std::string::npos) {
      // A step with a limit of its own: its overrun ends the job with the step's outcome.
      WatchedStep step(step_limit, [file_id] {
        return TagDecodeResult(TagDecodeFailure{true, file_id, "step timed out after 0s"});
      });
      std::this_thread::sleep_for(step_sleep);
      if (!step.finish()) return TagDecodeFailure{false, file_id, "late step result"};
    }
    if (path && path->find("slow") != std::string::npos) std::this_thread::sleep_for(400ms);
    // Well past the drain's limit of a second: a busy machine's supervisor may look late.
    if (path && path->find("stuck") != std::string::npos) std::this_thread::sleep_for(4s);
    auto hashed = library.hash_file_bytes_for_job_io(file_id, path);
    if (!hashed) return TagDecodeFailure{false, file_id, hashed.error().message};
    auto tags = std::make_shared<DigestTags>();
    tags->file_id = hashed->file_id;
    tags->digest = hashed->digest;
    return std::shared_ptr<const DecodedTags>(tags);
  }
  Status persist_read_tags_in_transaction(LocalLibrary&, sqlite::Database& db, const ClaimedJob& job, std::int64_t,
                                          const DecodedTags& decoded) override {
    if (job.file_path && job.file_path->find("unstorable") != std::string::npos) {
      return Error("CHECK constraint failed: staged_tags");
    }
    const auto& tags = static_cast<const DigestTags&>(decoded);
    if (auto s = LocalLibrary::persist_hash_on_connection(db, tags.file_id, tags.digest); !s) return s;
    return LocalLibrary::complete_job_on_connection(db, job);
  }
  Status extract_artwork_for_job(LocalLibrary&, const ClaimedJob&) override { return Error("unused"); }
  Result<std::shared_ptr<const ArtworkPlan>> prepare_artwork_for_job_io(
      LocalLibrary&, std::optional<std::int64_t>, const std::optional<std::string>&) override {
    return std::shared_ptr<const ArtworkPlan>();
  }
  Status persist_artwork_on_connection(sqlite::Database&, const ArtworkPlan&) override { return {}; }
};

class ParallelDrain : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    library().set_job_handlers(handlers_);
    folder_ = add_folder_row((dir_.path() / "music").string());
  }

  std::int64_t queue_file(const std::string& name, const std::string& content) {
    const auto path = write_file(name, content);
    const std::int64_t file = add_file_row(folder_, path.string());
    return add_job("read_tags", folder_, file, path.string());
  }

  ParallelScanDrainOptions options(std::size_t workers) {
    ParallelScanDrainOptions o;
    o.workers = workers;
    o.heartbeat = [this] { ++heartbeats_; };
    return o;
  }

  std::shared_ptr<DigestHandlers> handlers_ = std::make_shared<DigestHandlers>();
  std::int64_t folder_ = 0;
  std::atomic<int> heartbeats_{0};
};

TEST_F(ParallelDrain, drains_every_job_of_the_folders_through_one_writer) {
  std::vector<std::pair<std::int64_t, std::string>> files;
  for (int i = 0; i < 60; ++i) {
    const std::string content = "track " + std::to_string(i) + std::string(i * 97, 'z');
    const std::int64_t job = queue_file("f" + std::to_string(i) + ".flac", content);
    files.emplace_back(job, content);
  }
  const std::int64_t elsewhere = add_folder_row("/elsewhere");
  const std::int64_t foreign = add_job("read_tags", elsewhere, std::nullopt, "/elsewhere/x");
  EventRecorder events;
  auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), options(4),
                                         60s, 10s);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts->first, 60u);
  EXPECT_EQ(counts->second, 0u);
  for (const auto& [job, content] : files) {
    EXPECT_EQ(job_status(job), "complete");
    EXPECT_EQ(scalar("SELECT f.content_hash FROM files f JOIN scan_jobs j ON j.file_id = f.id "
                     "WHERE j.id = " + std::to_string(job)),
              blake3::hash_hex(content));
  }
  EXPECT_EQ(job_status(foreign), "pending");
  EXPECT_GT(heartbeats_.load(), 0);
  EXPECT_GE(events.count("writer batch flush"), 1u);
  EXPECT_TRUE(*tag_read_drain_complete(library(), {folder_}));
}

TEST_F(ParallelDrain, a_failing_item_is_committed_alone_and_the_rest_of_its_batch_lands) {
  const std::int64_t good1 = queue_file("a.flac", "a");
  const std::int64_t bad = queue_file("unstorable.flac", "b");
  const std::int64_t good2 = queue_file("c.flac", "c");
  EventRecorder events;
  auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), options(1),
                                         30s, 10s);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(job_status(good1), "complete");
  EXPECT_EQ(job_status(good2), "complete");
  EXPECT_NE(job_status(bad), "complete");
  EXPECT_NE(job_status(bad), "running");
  EXPECT_GE(counts->second, 1u);
}

TEST_F(ParallelDrain, a_read_that_overruns_its_limit_times_out_while_the_drain_goes_on) {
  const std::int64_t stuck = queue_file("stuck.flac", "stuck");
  std::vector<std::int64_t> others;
  for (int i = 0; i < 20; ++i) others.push_back(queue_file("f" + std::to_string(i) + ".flac", std::to_string(i)));
  auto o = options(2);
  o.io_limit = 1s;
  auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), std::move(o), 60s, 10s);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  for (std::int64_t job : others) EXPECT_EQ(job_status(job), "complete");
  // Each of its three attempts timed out; the last one set it aside.
  EXPECT_EQ(job_status(stuck), "skipped");
  EXPECT_EQ(job_attempts(stuck), 2);
  EXPECT_EQ(skip_reason((dir_.path() / "music" / "stuck.flac").string()), "timeout/timeout");
  EXPECT_EQ(scalar("SELECT last_error FROM scan_jobs WHERE id = " + std::to_string(stuck)), "timed out after 1s");
}

// A step of a job's I/O with a limit of its own, run on the worker's thread: when it overruns
// before the job's own limit, the job gets the step's outcome (here a tag-read time-out that
// marks the file) while the drain goes on; when the job's limit comes first, or the step ends
// in time, the step changes nothing.
TEST_F(ParallelDrain, a_watched_step_that_overruns_gives_the_job_its_own_outcome) {
  struct Case {
    std::chrono::milliseconds step_limit, step_sleep;
    std::optional<std::chrono::seconds> io_limit;
    std::string status, last_error, file_status;
  };
  const Case cases[] = {
      {300ms, 1500ms, std::nullopt, "skipped", "step timed out after 0s", "error"},
      {5000ms, 3500ms, 1s, "skipped", "timed out after 1s", "present"},
      {5000ms, 50ms, std::nullopt, "complete", "", "present"},
  };
  for (const Case& c : cases) {
    handlers_->step_limit = c.step_limit;
    handlers_->step_sleep = c.step_sleep;
    const std::string name = "watched" + std::to_string(c.step_limit.count()) + "_" + std::to_string(c.step_sleep.count());
    const std::int64_t watched = queue_file(name + ".flac", name);
    std::vector<std::int64_t> others;
    for (int i = 0; i < 10; ++i) {
      const std::string other = "plain" + std::to_string(c.step_limit.count() + c.step_sleep.count()) + "_" + std::to_string(i);
      others.push_back(queue_file(other + ".flac", other));
    }
    auto o = options(2);
    o.io_limit = c.io_limit;
    auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), std::move(o), 60s, 10s);
    ASSERT_TRUE(counts.ok()) << counts.error().message;
    for (std::int64_t job : others) EXPECT_EQ(job_status(job), "complete") << name;
    EXPECT_EQ(job_status(watched), c.status) << name;
    EXPECT_EQ(scalar("SELECT IFNULL(last_error, '') FROM scan_jobs WHERE id = " + std::to_string(watched)), c.last_error)
        << name;
    EXPECT_EQ(scalar("SELECT f.status FROM files f JOIN scan_jobs j ON j.file_id = f.id WHERE j.id = " +
                     std::to_string(watched)),
              c.file_status)
        << name;
    // The late result of an overrun step never reaches the catalogue.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files f JOIN scan_jobs j ON j.file_id = f.id "
                                   "WHERE j.id = " + std::to_string(watched) + " AND f.content_hash IS NOT NULL"),
              c.status == "complete" ? 1 : 0)
        << name;
  }
}

TEST_F(ParallelDrain, forced_failures_are_retried_then_set_aside) {
  const std::int64_t file = add_file_row(folder_, "__force_fail__");
  const std::int64_t forced = add_job("read_tags", folder_, file, "__force_fail__");
  auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), options(2),
                                         30s, 10s);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(job_status(forced), "skipped");
  EXPECT_EQ(job_attempts(forced), 2);
  EXPECT_EQ(skip_reason("__force_fail__"), "tag_parse_parked/tag_error");
  EXPECT_EQ(handlers_->decodes.load(), 0);
}

// What the writer makes of a failed job: failed for a retry, failed for good, or set aside with
// a scan-skip row, by the job's type, its attempt count and the wording of its error.
TEST_F(ParallelDrain, failed_jobs_are_retried_failed_or_set_aside_by_type_attempt_and_error) {
  struct Case {
    std::string job_type;
    std::int64_t attempts;  // before this failure, of 3
    std::string error;
    std::string status;
    std::string skip;  // "reason/category", empty for none
  };
  const Case cases[] = {
      // A content-hash job that timed out is set aside whatever its attempt count.
      {"hash_file", 0, "I/O error at /m/h: timed out after 120s", "skipped", "timeout/timeout"},
      {"hash_file", 1, "I/O error at /m/h: TIMED OUT after 120s", "skipped", "timeout/timeout"},
      {"hash_file", 2, "timed out after 120s", "skipped", "timeout/timeout"},
      {"hash_file", 0, "I/O error at /m/h: No such file or directory", "skipped", "hash_error/tag_error"},
      {"hash_file", 0, "FOREIGN KEY constraint failed", "skipped", "hash_error/tag_error"},
      {"hash_file", 0, "database is locked", "pending", ""},
      {"hash_file", 2, "database is locked", "failed", ""},
      {"read_tags", 0, "UNIQUE constraint failed: files.path_key", "skipped", "constraint/tag_error"},
      {"read_tags", 0, "FOREIGN KEY constraint failed", "skipped", "tag_parse/tag_error"},
      {"read_tags", 0, "tag read timed out after 120s", "pending", ""},
      {"read_tags", 2, "tag read TIMED OUT after 120s", "skipped", "timeout/timeout"},
      {"read_tags", 1, "malformed frame header", "pending", ""},
      {"read_tags", 2, "malformed frame header", "skipped", "tag_parse_parked/tag_error"},
      {"read_tags", 2, "disk went away", "skipped", "tag_parse_parked/tag_error"},
      {"extract_artwork", 0, "timed out after 195s", "skipped", "timeout/timeout"},
      {"extract_artwork", 0, "database is locked", "pending", ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string path = "/m/case" + std::to_string(++number);
    const std::int64_t id = add_job(c.job_type, folder_, std::nullopt, path, c.attempts, 3, "running");
    const ClaimedJob job{id, c.job_type, folder_, std::nullopt, path, c.attempts, 3, 0};
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(apply_dispatch_failure(*db, library().scan_session(), job, c.error).ok()) << path;
    }
    const std::string label = c.job_type + " " + std::to_string(c.attempts) + " \"" + c.error + "\"";
    EXPECT_EQ(job_status(id), c.status) << label;
    const auto skips = scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE file_path = '" + path + "'");
    EXPECT_EQ(skips, c.skip.empty() ? 0 : 1) << label;
    if (skips == 1) {
      EXPECT_EQ(skip_reason(path), c.skip) << label;
    }
  }

  // A job without a path is recorded under its id.
  const std::int64_t pathless = add_job("hash_file", folder_, std::nullopt, std::nullopt, 0, 3, "running");
  {
    DbConnectionGuard db = library().connection();
    const ClaimedJob job{pathless, "hash_file", folder_, std::nullopt, std::nullopt, 0, 3, 0};
    ASSERT_TRUE(apply_dispatch_failure(*db, library().scan_session(), job, "timed out after 120s").ok());
  }
  EXPECT_EQ(skip_reason("<job " + std::to_string(pathless) + ">"), "timeout/timeout");
}

TEST_F(ParallelDrain, a_generation_change_during_the_read_cancels_the_job_without_a_write) {
  const std::int64_t job = queue_file("slow.flac", "slow");
  auto o = options(1);
  const ScanGenerationFence fence = o.generation;
  ParallelScanDrainHandle handle =
      start_parallel_scan_drain(library(), parallel_drain_folder_ids({folder_}), std::move(o));
  while (handlers_->decodes.load() == 0) std::this_thread::sleep_for(5ms);
  fence.advance();
  handle.request_stop();
  ASSERT_TRUE(handle.shutdown_and_join(10s).ok());
  EXPECT_EQ(job_status(job), "pending");
  EXPECT_EQ(scalar("SELECT last_error FROM scan_jobs WHERE id = " + std::to_string(job)),
            "stale_generation");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE content_hash IS NOT NULL"), 0);
}

TEST_F(ParallelDrain, refused_commits_write_nothing_and_release_the_jobs) {
  const std::int64_t job = queue_file("a.flac", "a");
  auto o = options(1);
  o.refuse_commits->store(true);
  EventRecorder events;
  ParallelScanDrainHandle handle =
      start_parallel_scan_drain(library(), parallel_drain_folder_ids({folder_}), std::move(o));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job_status(job) != "failed" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(handle.shutdown_and_join(10s).ok());
  EXPECT_EQ(job_status(job), "failed");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE content_hash IS NOT NULL"), 0);
  bool refused_flush = false;
  for (const auto& e : events.events()) {
    if (e.message == "writer batch flush" && e.field("refuse_commits") == "true") refused_flush = true;
  }
  EXPECT_TRUE(refused_flush);
}

TEST_F(ParallelDrain, controller_runs_only_from_five_adaptive_workers_and_is_joined) {
  {
    ParallelScanDrainHandle none =
        start_parallel_scan_drain(library(), parallel_drain_folder_ids({folder_}), options(0));
    EXPECT_FALSE(none.has_controller());
    EXPECT_TRUE(none.wait_for_writer_quiescence(0s));
    ASSERT_TRUE(none.shutdown_and_join(5s).ok());
  }
  auto four = start_parallel_scan_drain(library(), parallel_drain_folder_ids({}), options(4));
  EXPECT_FALSE(four.has_controller());
  auto five = start_parallel_scan_drain(library(), parallel_drain_folder_ids({}), options(5));
  EXPECT_TRUE(five.has_controller());
  const ScanGenerationFence fence = five.shared()->generation;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(five.shutdown_and_join(120s).ok());
  ASSERT_TRUE(four.shutdown_and_join(120s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fence.current(), 0u);
}

TEST(AdaptiveConcurrency, halves_on_slow_reads_and_restores_when_fast) {
  const auto window = [](std::chrono::milliseconds median) {
    return std::deque<std::chrono::nanoseconds>{median, median, median};
  };
  AdaptiveState five{5, false};
  EXPECT_EQ(adaptive_concurrency_step(five, 5, window(9000ms)), std::optional<std::size_t>(4));
  EXPECT_EQ(adaptive_concurrency_step(five, 4, window(3000ms)), std::optional<std::size_t>(5));
  EXPECT_FALSE(five.reduced);

  AdaptiveState sixteen{16, false};
  std::size_t limit = 16;
  for (std::size_t expected : {8u, 4u}) {
    limit = adaptive_concurrency_step(sixteen, limit, window(8000ms)).value();
    EXPECT_EQ(limit, expected);
  }
  EXPECT_FALSE(adaptive_concurrency_step(sixteen, limit, window(8000ms)).has_value());
  EXPECT_FALSE(adaptive_concurrency_step(sixteen, limit, window(4001ms)).has_value());
  limit = adaptive_concurrency_step(sixteen, limit, window(4000ms)).value();
  EXPECT_EQ(limit, 8u);
  EXPECT_TRUE(sixteen.reduced);
  EXPECT_EQ(adaptive_concurrency_step(sixteen, limit, window(100ms)), std::optional<std::size_t>(16));
  EXPECT_FALSE(sixteen.reduced);

  AdaptiveState calm{8, false};
  EXPECT_FALSE(adaptive_concurrency_step(calm, 8, window(100ms)).has_value());
  EXPECT_FALSE(adaptive_concurrency_step(calm, 8, {}).has_value());
  EXPECT_FALSE(adaptive_concurrency_step(calm, 8, window(6000ms)).has_value());
}

// Jobs are claimed ahead of the workers: a drain stopped midway puts back every job claimed
// and not run, and a later drain reads each remaining file once.
TEST_F(ParallelDrain, a_drain_stopped_midway_leaves_no_job_running_and_a_later_one_reads_the_rest_once) {
  std::vector<std::int64_t> queued;
  for (int i = 0; i < 12; ++i) queued.push_back(queue_file("slow" + std::to_string(i) + ".flac", std::to_string(i)));
  {
    ParallelScanDrainHandle handle =
        start_parallel_scan_drain(library(), parallel_drain_folder_ids({folder_}), options(2));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handle.processed() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    handle.request_stop();
    ASSERT_TRUE(handle.shutdown_and_join(10s).ok());
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 0);
  const auto complete = scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'complete'");
  EXPECT_GT(complete, 0);
  EXPECT_LT(complete, 12);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE status = 'pending'"), 12 - complete);
  EXPECT_EQ(handlers_->decodes.load(), complete);

  auto counts = drain_read_tags_blocking(library(), parallel_drain_folder_ids({folder_}), options(2), 60s, 10s);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  for (const std::int64_t job : queued) EXPECT_EQ(job_status(job), "complete");
  EXPECT_EQ(handlers_->decodes.load(), 12);
}

TEST_F(ParallelDrain, registry_and_quiescence_basics) {
  auto registry = parallel_drain_folder_ids({});
  register_parallel_drain_folder(registry, 4);
  register_parallel_drain_folder(registry, 4);
  EXPECT_EQ(snapshot_parallel_drain_folder_ids(registry), std::vector<std::int64_t>{4});
  EXPECT_TRUE(*tag_read_drain_complete(library(), {}));
  EXPECT_TRUE(*drain_sql_quiescent(library(), {}));

  queue_file("pending.flac", "p");
  auto waited = wait_io_and_sql_quiescent(library(), {folder_}, nullptr, 0s);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, "invalid job type: scan drain quiescence timeout");

  ScanGenerationFence fence;
  const std::int64_t empty_folder = add_folder_row("/empty");
  EXPECT_FALSE(ensure_scan_drain_quiescent_fail_closed(library(), {empty_folder}, std::nullopt,
                                                       fence, 1s));
  EXPECT_EQ(fence.current(), 0u);
}

}  // namespace
}  // namespace corvane::local::jobs::parallel_drain
