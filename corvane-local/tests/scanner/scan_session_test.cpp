// The process-wide values of the scan in progress.

#include <gtest/gtest.h>

#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner {
namespace {

class ScanSession : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_cancel(); }
  void TearDown() override {
    walk_phase_slot().clear_poison();
    clear_scan_cancel();
  }
};

TEST_F(ScanSession, a_fresh_session_is_idle) {
  EXPECT_EQ(walk_phase(), "idle");
  EXPECT_EQ(walk_current_path(), "");
  EXPECT_EQ(walk_elapsed_secs(), 0u);
  EXPECT_EQ(walk_progress_detail(), (WalkProgressDetail{"", 0, 0, 0, "idle"}));
}

TEST_F(ScanSession, cancel_request_reports_its_previous_value_and_survives_a_display_reset) {
  EXPECT_FALSE(request_scan_cancel());
  EXPECT_TRUE(request_scan_cancel());
  set_walk_phase("walk");
  set_walk_current_path("/music/a");
  set_walk_started_now();
  WALK_ENTRIES_SEEN.store(4);

  reset_walk_progress_display();
  EXPECT_TRUE(scan_cancel_requested());
  EXPECT_EQ(walk_phase(), "idle");
  EXPECT_EQ(walk_current_path(), "");
  EXPECT_EQ(WALK_ENTRIES_SEEN.load(), 4u);

  content_relink::RELINKED_N.store(3);
  content_relink::HASH_BYTES.store(30);
  content_relink::HASH_FILES.store(2);
  clear_scan_cancel();
  EXPECT_FALSE(scan_cancel_requested());
  EXPECT_EQ(WALK_ENTRIES_SEEN.load(), 0u);
  EXPECT_EQ(content_relink::RELINKED_N.load() + content_relink::HASH_BYTES.load() +
                content_relink::HASH_FILES.load(),
            0u);
}

TEST_F(ScanSession, poisoned_phase_lock_reads_unknown_and_ignores_updates) {
  try {
    auto guard = walk_phase_slot().lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(walk_phase_slot().is_poisoned());
  set_walk_phase("walk");
  EXPECT_EQ(walk_phase(), "unknown");
  WALK_AUDIO_FILES.store(7);
  set_walk_current_path("/music");
  const WalkProgressDetail detail = walk_progress_detail();
  EXPECT_EQ(detail.audio_files, 7u);
  EXPECT_EQ(detail.current_path, "/music");
  EXPECT_EQ(detail.phase, "unknown");
}

TEST_F(ScanSession, now_is_utc_with_an_explicit_offset) {
  const std::string stamp = now();
  EXPECT_NE(stamp.find("+00:00"), std::string::npos) << stamp;
  EXPECT_EQ(stamp.find('Z'), std::string::npos) << stamp;
}

}  // namespace
}  // namespace corvane::local::scanner
