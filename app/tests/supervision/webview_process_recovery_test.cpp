#include "supervision/webview_process_recovery.hpp"

#include <gtest/gtest.h>

namespace corvane::webview_process_recovery {
namespace {

using namespace std::chrono_literals;

TEST(WebContentCrash, a_painted_page_is_reloaded_three_times_a_minute_then_the_dialog_takes_over_and_an_unpainted_one_is_a_failed_boot) {
  struct Crash {
    std::chrono::seconds at;
    bool painted;
    CrashResponse expected;
  };
  const Crash crashes[] = {
      {0s, false, CrashResponse::BootFailureDispatch},  // before the first paint: a failed boot, never a reload
      {1s, true, CrashResponse::Reload},
      {2s, true, CrashResponse::Reload},
      {3s, true, CrashResponse::Reload},
      {4s, true, CrashResponse::BootFailureDialog},  // a page that kills its process at each load
      {60s, true, CrashResponse::BootFailureDialog},  // the first reload is exactly a minute old
      {61s, true, CrashResponse::Reload},             // now it is older
  };
  RecoveryBudget budget;
  const auto start = std::chrono::steady_clock::now();
  for (const Crash& crash : crashes) {
    SCOPED_TRACE(crash.at.count());
    EXPECT_EQ(respond_to_crash(crash.painted, budget, start + crash.at), crash.expected);
  }
}

}  // namespace
}  // namespace corvane::webview_process_recovery
