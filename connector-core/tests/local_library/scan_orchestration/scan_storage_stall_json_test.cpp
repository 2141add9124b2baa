#include "local_library/scan_orchestration/scan_storage_stall_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::local_library::scan_storage_stall {
namespace {

TEST(ScanStorageStallJson, a_backoff_is_written_with_sorted_keys_and_a_null_message_when_none) {
  const struct {
    SourceSessionBackoff backoff;
    const char* expected;
  } cases[] = {
      {{"src-1", 3, "storage stopped answering", 1799},
       R"({"backoff_remaining_secs":1799,"message":"storage stopped answering","source_id":"src-1","stall_count":3})"},
      {{"src-2", 1, std::nullopt, 0},
       R"({"backoff_remaining_secs":0,"message":null,"source_id":"src-2","stall_count":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.backoff).dump(), c.expected) << c.backoff.source_id;
}

TEST(ScanStorageStallJson, the_session_list_holds_every_stalled_source) {
  SessionStalls stalls;
  reset_scan_stall_session_state(stalls);
  EXPECT_EQ(active_session_backoffs_json(stalls).dump(), "[]");
  record_source_stall(stalls, "json-src", "/mnt/share");
  EXPECT_EQ(active_session_backoffs_json(stalls).dump(),
            R"([{"backoff_remaining_secs":0,"message":"Storage isn't responding at /mnt/share",)"
            R"("source_id":"json-src","stall_count":1}])");
  reset_scan_stall_session_state(stalls);
}

}  // namespace
}  // namespace corvane::local_library::scan_storage_stall
