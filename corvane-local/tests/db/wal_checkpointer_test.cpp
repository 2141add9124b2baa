#include "corvane-local/db/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane-local/library.hpp"
#include "support/engine_fixture.hpp"
#include "support/test_support.hpp"

namespace corvane::local::db {
namespace {

constexpr std::int64_t kFrameBytes = 4096 + 24;

std::filesystem::path log_of(const testing::TempDir& dir) { return dir.db().string() + "-wal"; }

// One commit of about `pages` new pages (a row of 3,000 bytes fills a page of its own).
void commit_pages(LocalLibrary& library, int pages) {
  DbConnectionGuard db = library.connection();
  auto ran = db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO filler(b) SELECT zeroblob(3000) FROM n",
      pages);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
}

// Pages in the log now (the log restarts from its start once it was wholly checkpointed).
std::int64_t log_pages(LocalLibrary& library) {
  DbConnectionGuard db = library.connection();
  auto statement = db->prepare("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_TRUE(statement.ok());
  auto row = statement->step();
  EXPECT_TRUE(row.ok() && *row);
  return statement->get<std::int64_t>(1);
}

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LocalLibrary::open(testing::config_in(dir_.path()));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    library_.emplace(std::move(*opened));
    ASSERT_NE(library_->wal_checkpointer(), nullptr);
    DbConnectionGuard db = library_->connection();
    ASSERT_TRUE(db->exec("CREATE TABLE filler(b BLOB)").ok());
  }

  testing::TempDir dir_;
  std::optional<LocalLibrary> library_;
};

TEST_F(WalCheckpointerTest, a_commit_past_a_thousand_pages_has_the_thread_checkpoint_so_the_log_restarts) {
  commit_pages(*library_, 1200);
  library_->wal_checkpointer()->wait_idle();
  commit_pages(*library_, 1);
  EXPECT_LT(log_pages(*library_), 50);
}

// Each time the log has started over and grown past a thousand pages again, a commit asks anew.
TEST_F(WalCheckpointerTest, a_log_that_started_over_is_checkpointed_again_once_it_grows_past_a_thousand_pages) {
  for (int round = 0; round < 3; ++round) {
    commit_pages(*library_, 600);
    commit_pages(*library_, 600);
    library_->wal_checkpointer()->wait_idle();
    commit_pages(*library_, 1);
    EXPECT_LT(log_pages(*library_), 50) << "round " << round;
  }
}

// Commits that leave checkpoints to an explicit request (the walk's) still bound the log: past
// their hard limit the commit checkpoints itself, and below it the log grows. Once the log starts
// over, the write connection cuts the file back to about the usual bound.
TEST_F(WalCheckpointerTest, a_log_nobody_asks_to_checkpoint_stays_within_its_hard_limit_and_shrinks_back) {
  const auto log_bytes = [this] { return std::filesystem::file_size(log_of(dir_)); };
  const auto frames = [](std::int64_t pages) { return static_cast<std::uintmax_t>(pages * kFrameBytes); };
  for (const int limit : {WalCheckpointer::kHardLimitPages, 12000}) {
    SCOPED_TRACE(limit);
    {
      const CommitCheckpointsDeferred deferred(limit);
      for (int i = 0; i < 14; ++i) commit_pages(*library_, 800);
    }
    library_->wal_checkpointer()->wait_idle();
    EXPECT_LT(log_bytes(), frames(limit + 1000));
    if (limit > WalCheckpointer::kHardLimitPages) {
      EXPECT_GT(log_bytes(), frames(WalCheckpointer::kHardLimitPages + 1000));
    }
    (void)log_pages(*library_);  // the whole log checkpointed: the next commit starts it over
    commit_pages(*library_, 1);
    EXPECT_LT(log_pages(*library_), 50);
    EXPECT_LE(log_bytes(), std::uintmax_t{32} << 20);
  }
}

TEST_F(WalCheckpointerTest, closing_runs_the_checkpoint_asked_for_and_leaves_no_log_behind) {
  {
    const CommitCheckpointsDeferred deferred;
    commit_pages(*library_, 300);
  }
  std::atomic<bool> reported{false};
  library_->wal_checkpointer()->request([&](const Status& ran) { reported = ran.ok(); });
  library_.reset();
  EXPECT_TRUE(reported.load());
  EXPECT_TRUE(!std::filesystem::exists(log_of(dir_)) || std::filesystem::file_size(log_of(dir_)) == 0);
}

}  // namespace
}  // namespace corvane::local::db
