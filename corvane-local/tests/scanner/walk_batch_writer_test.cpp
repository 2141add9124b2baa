// The walk's batch commits on their own thread: order, bounded hand-over, a failed commit as the
// walk's error, a split batch's remainder carried into the next commit, the tallies at the end,
// and a preparing stage that readies the next batch while one is written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "corvane-local/scanner/walk_batch_writer.hpp"

namespace corvane::local::scanner {
namespace {

using namespace std::chrono_literals;
using walk_batch::WalkBatchRuntime;

PendingBatch files_named(std::initializer_list<const char*> names) {
  PendingBatch batch;
  for (const char* name : names) {
    FilePrep prep;
    prep.absolute_path = name;
    batch.push_back(std::move(prep));
  }
  return batch;
}

// What one commit was given: its label and the files in order.
struct SeenCommit {
  std::string label;
  std::vector<std::string> files;
};

// A commit that records what it was given, waits while the gate is closed, fails on the file
// named "fail" and leaves the files named "split" (and all after them) for the next commit.
class RecordingCommit {
 public:
  WalkBatchWriter::Commit commit() {
    return [this](PendingBatch& pending, WalkCounters& counters, WalkBatchRuntime& runtime,
                  std::string_view label) -> Status {
      {
        std::unique_lock lock(mutex_);
        SeenCommit seen{std::string(label), {}};
        for (const FilePrep& prep : pending) seen.files.push_back(prep.absolute_path);
        seen_.push_back(std::move(seen));
        opened_.wait(lock, [this] { return open_; });
      }
      while (!pending.empty() && pending.front().absolute_path != "split") {
        if (pending.front().absolute_path == "fail") return Error("disk I/O error");
        ++counters.files_added;
        pending.pop_front();
      }
      if (!pending.empty()) pending.front().absolute_path = "after split";
      ++runtime.batches_committed;
      return {};
    };
  }
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    opened_.notify_all();
  }
  std::vector<SeenCommit> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  std::vector<SeenCommit> seen_;
};

TEST(WalkBatchWriter, commits_batches_in_order_and_holds_at_most_one_behind_the_one_written) {
  RecordingCommit recording;
  recording.set_open(false);
  WalkBatchWriter writer(WalkBatchRuntime(100), recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch first = files_named({"a", "b"});
  PendingBatch second = files_named({"c"});
  PendingBatch third = files_named({"d"});
  ASSERT_TRUE(writer.hand_over(first, walk_runtime, "scan walk batch"));
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(writer.hand_over(second, walk_runtime, "scan walk batch"));
  // The first is being written and the second waits: the third is not taken until there is room.
  auto third_taken = std::async(std::launch::async, [&] { return writer.hand_over(third, walk_runtime, "scan walk batch"); });
  EXPECT_EQ(third_taken.wait_for(300ms), std::future_status::timeout);
  recording.set_open(true);
  ASSERT_TRUE(third_taken.get());
  PendingBatch last = files_named({"e"});
  WalkBatchWriter::Finished finished = writer.finish(last, "scan walk final batch");
  ASSERT_TRUE(finished.status);
  EXPECT_EQ(finished.counters.files_added, 5);
  EXPECT_EQ(finished.runtime.batches_committed, 4u);
  const auto seen = recording.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].files, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen[1].files, (std::vector<std::string>{"c"}));
  EXPECT_EQ(seen[2].files, (std::vector<std::string>{"d"}));
  EXPECT_EQ(seen[3].files, (std::vector<std::string>{"e"}));
  EXPECT_EQ(seen[3].label, "scan walk final batch");
}

TEST(WalkBatchWriter, the_remainder_of_a_split_batch_goes_first_into_the_next_commit) {
  RecordingCommit recording;
  WalkBatchWriter writer(WalkBatchRuntime(100), recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch split = files_named({"a", "split", "b"});
  ASSERT_TRUE(writer.hand_over(split, walk_runtime, "scan walk batch"));
  PendingBatch next = files_named({"c", "split", "d"});
  ASSERT_TRUE(writer.hand_over(next, walk_runtime, "scan walk batch"));
  // The final commit takes a remainder still held even with no files of its own.
  PendingBatch none;
  WalkBatchWriter::Finished finished = writer.finish(none, "scan walk final batch");
  ASSERT_TRUE(finished.status);
  const auto seen = recording.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].files, (std::vector<std::string>{"a", "split", "b"}));
  EXPECT_EQ(seen[1].files, (std::vector<std::string>{"after split", "b", "c", "split", "d"}));
  EXPECT_EQ(seen[2].files, (std::vector<std::string>{"after split", "d"}));
  EXPECT_EQ(seen[2].label, "scan walk final batch");
  EXPECT_EQ(finished.counters.files_added, 6);
}

TEST(WalkBatchWriter, a_failed_commit_is_the_walks_error_and_nothing_after_it_is_written) {
  RecordingCommit recording;
  WalkBatchWriter writer(WalkBatchRuntime(100), recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch failing = files_named({"a", "fail"});
  ASSERT_TRUE(writer.hand_over(failing, walk_runtime, "scan walk batch"));
  // The error reaches the walk at its next hand-over at the latest, or when it finishes.
  Status handed;
  PendingBatch later = files_named({"b"});
  for (int i = 0; i < 200 && handed; ++i) {
    handed = writer.hand_over(later, walk_runtime, "scan walk batch");
    if (handed) later = files_named({"b"});
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message, "disk I/O error");
  EXPECT_EQ(later.size(), 1u) << "the files the writer refused stay with the walk";
  PendingBatch last = files_named({"c"});
  WalkBatchWriter::Finished finished = writer.finish(last, "scan walk final batch");
  ASSERT_FALSE(finished.status);
  EXPECT_EQ(finished.status.error().message, "disk I/O error");
  for (const SeenCommit& commit : recording.seen()) {
    for (const std::string& file : commit.files) EXPECT_NE(file, "c");
  }
  EXPECT_EQ(recording.seen().front().files, (std::vector<std::string>{"a", "fail"}));
}

TEST(WalkBatchWriter, a_writer_dropped_mid_commit_lets_that_commit_finish) {
  RecordingCommit recording;
  recording.set_open(false);
  auto writer = std::make_unique<WalkBatchWriter>(WalkBatchRuntime(100), recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch batch = files_named({"a"});
  ASSERT_TRUE(writer->hand_over(batch, walk_runtime, "scan walk batch"));
  PendingBatch queued = files_named({"b"});
  ASSERT_TRUE(writer->hand_over(queued, walk_runtime, "scan walk batch"));
  while (recording.seen().empty()) std::this_thread::sleep_for(1ms);
  auto dropped = std::async(std::launch::async, [&] { writer.reset(); });
  EXPECT_EQ(dropped.wait_for(100ms), std::future_status::timeout);
  recording.set_open(true);
  dropped.get();
  EXPECT_EQ(recording.seen().size(), 1u) << "the queued batch is dropped, not written";
}

TEST(WalkBatchWriter, a_preparing_stage_readies_the_next_batch_while_one_is_written_and_each_gets_its_commit) {
  RecordingCommit recording;
  recording.set_open(false);
  std::mutex mutex;
  std::condition_variable prepared_one;
  std::vector<std::vector<std::string>> prepared;  // what each preparation took, in order
  const auto prepare = [&](PendingBatch& batch) {
    std::vector<std::string> names;
    for (const FilePrep& prep : batch) names.push_back(prep.absolute_path);
    batch.clear();
    {
      std::lock_guard lock(mutex);
      prepared.push_back(std::move(names));
    }
    prepared_one.notify_all();
  };
  const auto prepared_count = [&] {
    std::lock_guard lock(mutex);
    return prepared.size();
  };
  WalkBatchWriter writer(WalkBatchRuntime(100), prepare, recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch first = files_named({"a", "b"});
  PendingBatch second = files_named({"c"});
  PendingBatch third = files_named({"d"});
  ASSERT_TRUE(writer.hand_over(first, walk_runtime, "scan walk batch"));
  while (recording.seen().empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writer.hand_over(second, walk_runtime, "scan walk batch"));
  {
    // The second is readied while the first is still being written.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(prepared_one.wait_for(lock, 5s, [&] { return prepared.size() == 2; }));
  }
  auto third_taken = std::async(std::launch::async, [&] { return writer.hand_over(third, walk_runtime, "scan walk batch"); });
  EXPECT_EQ(third_taken.wait_for(300ms), std::future_status::timeout) << "the readied batch is the one that waits";
  EXPECT_EQ(prepared_count(), 2u);
  recording.set_open(true);
  ASSERT_TRUE(third_taken.get());
  PendingBatch none;
  WalkBatchWriter::Finished finished = writer.finish(none, "scan walk final batch");
  ASSERT_TRUE(finished.status);
  EXPECT_EQ(prepared, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}, {}}));
  // Every batch, the last and empty one too, has its own commit, in order, with what the
  // preparation left of it.
  EXPECT_EQ(finished.runtime.batches_committed, 4u);
  const auto seen = recording.seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const SeenCommit& commit : seen) EXPECT_TRUE(commit.files.empty());
  EXPECT_EQ(seen[3].label, "scan walk final batch");
}

TEST(WalkBatchWriter, with_a_preparing_stage_a_failed_commit_drops_the_batches_readied_behind_it) {
  RecordingCommit recording;
  recording.set_open(false);
  std::atomic<int> readied{0};
  // This preparation leaves the files in the batch: the commit still sees them.
  WalkBatchWriter writer(WalkBatchRuntime(100), [&](PendingBatch&) { ++readied; }, recording.commit());
  WalkBatchRuntime walk_runtime(100);
  PendingBatch failing = files_named({"a", "fail"});
  PendingBatch behind = files_named({"b"});
  ASSERT_TRUE(writer.hand_over(failing, walk_runtime, "scan walk batch"));
  while (recording.seen().empty()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(writer.hand_over(behind, walk_runtime, "scan walk batch"));
  while (readied < 2) std::this_thread::sleep_for(1ms);
  recording.set_open(true);
  PendingBatch last = files_named({"c"});
  WalkBatchWriter::Finished finished = writer.finish(last, "scan walk final batch");
  ASSERT_FALSE(finished.status);
  EXPECT_EQ(finished.status.error().message, "disk I/O error");
  const auto seen = recording.seen();
  ASSERT_EQ(seen.size(), 1u) << "nothing readied behind the failed commit is written";
  EXPECT_EQ(seen[0].files, (std::vector<std::string>{"a", "fail"}));
}

}  // namespace
}  // namespace corvane::local::scanner
