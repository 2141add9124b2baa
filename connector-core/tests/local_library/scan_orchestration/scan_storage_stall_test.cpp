#include "local_library/scan_orchestration/scan_storage_stall.hpp"

#include <gtest/gtest.h>

namespace corvane::local_library::scan_storage_stall {
namespace {

TEST(ScanStorageStall, third_stall_backs_off_and_force_retry_or_reset_forgets) {
  SessionStalls stalls;
  reset_scan_stall_session_state(stalls);
  EXPECT_EQ(record_source_stall(stalls, "s", "/media/me/NAS"), 1u);
  EXPECT_EQ(record_source_stall(stalls, "s", "/media/me/NAS"), 2u);
  EXPECT_FALSE(source_backoff_active(stalls, "s"));
  auto listed = active_session_backoffs(stalls);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].backoff_remaining_secs, 0u);
  EXPECT_FALSE(session_backoff_active_for_any_source(stalls));
  EXPECT_EQ(record_source_stall(stalls, "s", "/media/me/NAS"), 3u);
  EXPECT_TRUE(source_backoff_active(stalls, "s"));
  EXPECT_GE(active_session_backoffs(stalls)[0].backoff_remaining_secs, 1799u);
  EXPECT_EQ(source_stall_message(stalls, "s"), "Storage isn't responding at /media/me/NAS");
  EXPECT_TRUE(clear_source_session_backoff(stalls, "s"));
  EXPECT_FALSE(source_backoff_active(stalls, "s"));
  EXPECT_TRUE(active_session_backoffs(stalls).empty());
  EXPECT_EQ(record_source_stall(stalls, "s", "/x"), 1u);
  EXPECT_FALSE(clear_source_session_backoff(stalls, "unknown"));
  stalls.stuck_restart.store(true);
  EXPECT_TRUE(reset_scan_stall_session_state(stalls));
  EXPECT_FALSE(reset_scan_stall_session_state(stalls));
  EXPECT_TRUE(active_session_backoffs(stalls).empty());
}

}  // namespace
}  // namespace corvane::local_library::scan_storage_stall
