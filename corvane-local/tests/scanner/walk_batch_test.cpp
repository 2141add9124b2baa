// The write-pressure policy of the walk's batches.

#include <gtest/gtest.h>

#include <deque>

#include "support/engine_fixture.hpp"
#include "corvane-local/db/wal_checkpointer.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_batch.hpp"

namespace corvane::local::scanner {
namespace {

using namespace std::chrono_literals;
using walk_batch::BusyBudget;
using walk_batch::FileError;
using walk_batch::ScanFileOutcome;

TEST(WalkBatch, busy_messages_are_recognised_whatever_their_case) {
  const struct {
    const char* text;
    bool busy;
  } cases[] = {
      {"database is locked", true},
      {"DATABASE IS LOCKED (5)", true},
      {"step failed: SQLite busy", true},
      {"SQLite write mutex busy", false},
      {"disk I/O error", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sqlite_busy_message(c.text), c.busy) << c.text;
}

TEST(WalkBatch, busy_file_backs_off_within_the_budget_then_splits_the_batch) {
  BusyBudget budget{std::chrono::steady_clock::now() + 1000ms, 0};
  std::vector<std::int64_t> sleeps;
  int attempts = 0;
  auto result = walk_batch::apply_scan_file_with_busy_budget(
      [&]() -> std::variant<ScanFileOutcome, FileError> {
        ++attempts;
        return FileError{"database is locked"};
      },
      budget,
      [&](std::chrono::milliseconds slept) {
        sleeps.push_back(slept.count());
        budget.deadline -= slept;  // virtual time: the budget runs out as if we had slept
      });
  EXPECT_TRUE(std::holds_alternative<walk_batch::SplitRequested>(result));
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(std::vector<std::int64_t>(sleeps.begin(), sleeps.begin() + 4),
            (std::vector<std::int64_t>{50, 100, 200, 400}));
  EXPECT_LE(sleeps.back(), 250);
  EXPECT_GE(sleeps.back(), 200);
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(budget.consumed_ms, static_cast<std::uint64_t>(750 + sleeps.back()));
}

TEST(WalkBatch, backoff_caps_at_two_seconds_and_other_errors_are_not_retried) {
  BusyBudget budget = BusyBudget::starting_now();
  std::vector<std::int64_t> sleeps;
  int attempts = 0;
  auto busy_then_done = walk_batch::apply_scan_file_with_busy_budget(
      [&]() -> std::variant<ScanFileOutcome, FileError> {
        if (++attempts <= 8) return FileError{"database is locked"};
        return ScanFileOutcome::Added;
      },
      budget, [&](std::chrono::milliseconds slept) { sleeps.push_back(slept.count()); });
  EXPECT_EQ(std::get<ScanFileOutcome>(busy_then_done), ScanFileOutcome::Added);
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{50, 100, 200, 400, 800, 1600, 2000, 2000}));

  auto other = walk_batch::apply_scan_file_with_busy_budget(
      []() -> std::variant<ScanFileOutcome, FileError> { return FileError{"constraint failed"}; },
      budget, [](std::chrono::milliseconds) { ADD_FAILURE() << "slept on a non-busy error"; });
  EXPECT_EQ(std::get<FileError>(other).text, "constraint failed");
}

TEST(WalkBatch, every_second_split_in_a_row_halves_the_limit_down_to_ten) {
  testing::EventRecorder recorder;
  walk_batch::WalkBatchRuntime runtime(100);
  std::vector<std::size_t> limits;
  for (int i = 0; i < 10; ++i) {
    runtime.record_busy_split();
    limits.push_back(runtime.batch_limit);
  }
  EXPECT_EQ(limits, (std::vector<std::size_t>{100, 50, 50, 25, 25, 12, 12, 10, 10, 10}));
  EXPECT_EQ(runtime.consecutive_busy_splits, 0u);
  EXPECT_EQ(runtime.batches_committed, 10u);
  EXPECT_EQ(recorder.count("[scan] walk batch size adapted after WAL pressure"), 4u);

  runtime.record_busy_split();
  runtime.record_whole_commit();
  EXPECT_EQ(runtime.consecutive_busy_splits, 0u);
  walk_batch::WalkBatchRuntime small(4);
  EXPECT_EQ(small.effective_limit(), 10u);
}

TEST(WalkBatch, slow_write_guard_gauge_fires_from_sixty_seconds_with_rising_ordinals) {
  testing::EventRecorder recorder;
  ScanSession session;
  walk_batch::maybe_emit_slow_write_guard_event(session, 59'999, "scan walk batch");
  EXPECT_TRUE(recorder.with_message_prefix("[scan] write guard held longer than 60s").empty());
  walk_batch::maybe_emit_slow_write_guard_event(session, 60'000, "scan walk batch");
  walk_batch::maybe_emit_slow_write_guard_event(session, 75'000, "scan walk final batch");
  const auto events = recorder.with_message_prefix("[scan] write guard held longer than 60s");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "[scan] write guard held longer than 60s — fleet gauge (event=1)");
  EXPECT_EQ(events[1].field("ordinal"), "2");
  EXPECT_EQ(events[0].field("event"), "scan_write_guard_slow");
}

class WalkBatchCatalogue : public testing::EngineTest {};

TEST_F(WalkBatchCatalogue, passive_checkpoint_runs_first_then_every_fifth_batch) {
  PoisonMutex<walk_batch::WalCheckpointState> throttle;
  testing::EventRecorder recorder;
  walk_batch::WalkBatchRuntime runtime;
  DbConnectionGuard db = library().connection();
  for (int i = 0; i < 6; ++i) walk_batch::maybe_passive_wal_checkpoint(*db, throttle, runtime);
  EXPECT_EQ(recorder.count("[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)"), 2u);
}

// The walk hands its checkpoints to the library's checkpoint thread; a checkpoint asked for
// while an earlier one still waits reports for both.
TEST_F(WalkBatchCatalogue, passive_checkpoint_on_the_checkpoint_thread_keeps_the_throttle) {
  ASSERT_NE(library().wal_checkpointer(), nullptr);
  testing::EventRecorder recorder;
  walk_batch::WalkBatchRuntime runtime;
  for (int i = 0; i < 11; ++i) walk_batch::maybe_passive_wal_checkpoint(library(), runtime);
  library().wal_checkpointer()->wait_idle();
  EXPECT_EQ(recorder.count("[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)"), 3u);
}

// Each catalogue keeps its own throttle: a batch just checkpointed on one does not hold back the
// first checkpoint of another library's walk.
TEST_F(WalkBatchCatalogue, passive_checkpoint_throttle_is_per_catalogue) {
  testing::TempDir other_dir;
  auto other = LocalLibrary::open(testing::config_in(other_dir.path()));
  ASSERT_TRUE(other.ok()) << other.error().message;
  testing::EventRecorder recorder;
  walk_batch::WalkBatchRuntime runtime;
  for (LocalLibrary* each : {&library(), &*other, &library(), &*other}) {
    walk_batch::maybe_passive_wal_checkpoint(*each, runtime);
    if (each->wal_checkpointer() != nullptr) each->wal_checkpointer()->wait_idle();
  }
  EXPECT_EQ(recorder.count("[scan] wal_checkpoint(PASSIVE) after walk batch (throttled)"), 2u);
}

TEST_F(WalkBatchCatalogue, split_remainder_goes_back_first_and_queues_tag_reads_for_known_files) {
  const auto folder = add_folder_row("/music");
  const auto known = add_file_row(folder, "/music/known.flac");
  FilePrep known_prep;
  known_prep.absolute_path = "/music/known.flac";
  FilePrep new_prep;
  new_prep.absolute_path = "/music/new.flac";
  std::deque<FilePrep> queue(1);
  queue.front().absolute_path = "/music/later.flac";

  DbConnectionGuard db = library().connection();
  auto counts = walk_batch::requeue_busy_split_remainder(*db, folder, {known_prep, new_prep}, queue);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(counts->files_requeued, 2u);
  EXPECT_EQ(counts->scan_jobs_requeued, 1u);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].absolute_path, "/music/known.flac");
  EXPECT_EQ(queue[1].absolute_path, "/music/new.flac");
  EXPECT_EQ(db->query_one<std::int64_t>(
                   "SELECT COUNT(*) FROM scan_jobs WHERE file_id = ?1 AND status = 'pending'", known)
                .value_or(0),
            1);
}

}  // namespace
}  // namespace corvane::local::scanner
