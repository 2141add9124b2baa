#include <gtest/gtest.h>

#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/warn_session.hpp"
#include "support/test_support.hpp"

namespace corvane::local {
namespace {

namespace timing = scanner::timing;
namespace warn_session = scanner::warn_session;

class ScanTimingTest : public ::testing::Test {
 protected:
  void SetUp() override { timing::clear_scan_timings(session_); }
  void TearDown() override { timing::clear_scan_timings(session_); }

  scanner::ScanSession session_;
};

TEST_F(ScanTimingTest, ProfileLineComesWithTheFirstFileAndThenEvery25) {
  EXPECT_FALSE(timing::take_scan_per_file_profile_log_if_due(session_));
  session_.timings.tag_read_files.store(1);
  const auto first = timing::take_scan_per_file_profile_log_if_due(session_);
  ASSERT_TRUE(first);
  // No writer set the origin yet: no elapsed time, no rate.
  EXPECT_EQ(*first,
            "[scan] per-file profile files=1 files_per_s=0.00 tag_read_ms/file=0.0 "
            "db_write_ms/file=0.0 art_inline_ms/file=0.0 materialize_ms/file=0.0 "
            "target_files_per_s=50");
  session_.timings.tag_read_files.store(11);
  EXPECT_FALSE(timing::take_scan_per_file_profile_log_if_due(session_));
  session_.timings.tag_read_files.store(25);
  EXPECT_FALSE(timing::take_scan_per_file_profile_log_if_due(session_));
  session_.timings.tag_read_files.store(26);
  EXPECT_TRUE(timing::take_scan_per_file_profile_log_if_due(session_));
}

TEST_F(ScanTimingTest, AveragesDivideByTheirOwnCountsAndNeverByZero) {
  timing::note_profile_origin(session_);
  session_.timings.tag_read_files.store(4);
  session_.timings.metadata_parse_ns.store(10'000'000);
  session_.timings.materialize_ns.store(5'000'000);
  const auto profile = timing::scan_per_file_profile(session_);
  EXPECT_DOUBLE_EQ(profile.tag_read_ms_per_file, 2.5);
  EXPECT_EQ(profile.materialize_ms_per_file, 0);
  EXPECT_GT(profile.elapsed_secs, 0);
  EXPECT_GT(profile.files_per_sec, 0);
}

TEST_F(ScanTimingTest, DiagnosticTruncatesToWholeMillisecondsAndClearZeroesIt) {
  session_.timings.walk_ns.store(1'999'999);
  session_.timings.fence_abandoned_jobs.store(3);
  auto diagnostic = timing::scan_timing_diagnostic(session_);
  EXPECT_EQ(diagnostic.walk_ms, 1u);
  EXPECT_EQ(diagnostic.fence_abandoned_jobs, 3u);
  timing::clear_scan_timings(session_);
  EXPECT_EQ(timing::scan_timing_diagnostic(session_), timing::ScanTimingDiagnostic{});
  EXPECT_EQ(timing::scan_per_file_profile(session_).elapsed_secs, 0);
}

TEST(TagWarnClass, OnlyItemListAndId3WarningsAreClassed) {
  EXPECT_EQ(warn_session::tag_reader_warn_class("Malformed ILST atom"), "tag_reader_tag_parse");
  EXPECT_EQ(warn_session::tag_reader_warn_class("bad frame in ID3v2 tag"), "tag_reader_tag_parse");
  EXPECT_EQ(warn_session::tag_reader_warn_class("unexpected end of file"), std::nullopt);
}

TEST(TagWarnSession, FirstWarningOfAClassIsLoggedTheRestCountedAndSummarised) {
  warn_session::WarnSession session;
  testing::EventRecorder events;
  warn_session::flush_scan_tag_warn_summaries(session);
  EXPECT_TRUE(events.events().empty());

  for (const char* path : {"/m/1/cover.jpg", "/m/2/cover.jpg", "/m/3/cover.jpg"}) {
    warn_session::record_scan_tag_warn(session, "harvest_cap", path, "image too large");
  }
  const auto first = events.with_message_prefix("scan tag warn (first of session)");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].field("path"), "/m/1/cover.jpg");
  EXPECT_EQ(events.count("scan tag warn suppressed (count=2)"), 1u);
  EXPECT_EQ(events.count("scan tag warn suppressed (count=3)"), 1u);

  warn_session::flush_scan_tag_warn_summaries(session);
  EXPECT_EQ(events.count("[scan] tag_warn_summary class=harvest_cap count=3 first_path=/m/1/cover.jpg"), 1u);
  EXPECT_TRUE(warn_session::scan_tag_warn_snapshot(session).empty());

  warn_session::record_scan_tag_warn(session, "harvest_cap", std::nullopt, "again");
  EXPECT_EQ(events.with_message_prefix("scan tag warn (first of session)").size(), 2u);
}

}  // namespace
}  // namespace corvane::local
