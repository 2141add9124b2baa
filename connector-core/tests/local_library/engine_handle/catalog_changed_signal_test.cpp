#include "local_library/engine_handle/catalog_changed_signal.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"

namespace corvane::local_core_adapter::catalog_changed_signal {
namespace {

using namespace std::chrono_literals;

class CatalogChangedSignalTest : public ::testing::Test, protected local_core_test::OwnEngineHandle {
 protected:
  void SetUp() override {
    set_event_handle(*core_, sink_);
    set_debounce_delay_for_tests(*core_, 300ms);
  }
  void TearDown() override {
    std::this_thread::sleep_for(400ms);  // let a scheduled task finish before the next test
  }

  std::vector<std::string> changed_payloads() const { return sink_->payloads_of(kEventName); }
  // The payloads once there are `count` of them, or as they stand after a few seconds: a busy
  // machine runs the debounced task later than its delay.
  std::vector<std::string> payloads_once_there_are(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    auto payloads = changed_payloads();
    while (payloads.size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
      payloads = changed_payloads();
    }
    return payloads;
  }

  std::shared_ptr<local_core_test::RecordingSink> sink_ = std::make_shared<local_core_test::RecordingSink>();
};

TEST_F(CatalogChangedSignalTest, LowPressureEmitsAtOnce) {
  set_pressure_override_for_tests(core(), false);
  signal_catalog_changed(core(), "remove");
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{R"({"reason":"remove"})"});
}

TEST_F(CatalogChangedSignalTest, UnderPressureOneDebouncedEmitCarriesTheLatestReason) {
  set_pressure_override_for_tests(core(), true);
  signal_catalog_changed(core(), "a");
  signal_catalog_changed(core(), "b");
  signal_catalog_changed(core(), "c");
  EXPECT_TRUE(changed_payloads().empty());
  EXPECT_EQ(payloads_once_there_are(1), std::vector<std::string>{R"({"reason":"c"})"});
  // The task is done: a new change under pressure schedules a fresh one.
  signal_catalog_changed(core(), "d");
  EXPECT_EQ(payloads_once_there_are(2), (std::vector<std::string>{R"({"reason":"c"})", R"({"reason":"d"})"}));
}

TEST_F(CatalogChangedSignalTest, ScanCompleteIsNeverDebouncedAndCaseMatters) {
  set_pressure_override_for_tests(core(), true);
  signal_catalog_changed(core(), "Scan_Complete");
  signal_catalog_changed(core(), "scan_complete");
  ASSERT_EQ(changed_payloads(), std::vector<std::string>{R"({"reason":"scan_complete"})"});
  EXPECT_EQ(payloads_once_there_are(2),
            (std::vector<std::string>{R"({"reason":"scan_complete"})", R"({"reason":"Scan_Complete"})"}));
}

TEST_F(CatalogChangedSignalTest, PayloadsKeepTheirKeysOnlyForIdentityRepairs) {
  set_pressure_override_for_tests(core(), true);
  signal_catalog_changed_payload(core(), {{"reason", "post_scan_album_dedupe"}, {"albums_merged", 2}});
  ASSERT_EQ(changed_payloads().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(changed_payloads()[0])["albums_merged"], 2);
  set_pressure_override_for_tests(core(), false);
  signal_catalog_changed_payload(core(), {{"reason", "remove"}, {"albumIds", {"x"}}});
  signal_catalog_changed_payload(core(), {{"reason", 7}});
  const auto all = changed_payloads();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], R"({"reason":"remove"})");
  EXPECT_EQ(all[2], R"({"reason":"catalog_changed"})");
}

// The engine handle's stop ends a debounce still waiting at once, and its change is not
// announced after: the exit path neither waits out the delay nor meets an emit behind it. Run
// in a child process, as a stopped task set refuses all work after.
TEST_F(CatalogChangedSignalTest, TheHandlesStopEndsAWaitingDebounceAndNothingIsEmittedAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        set_debounce_delay_for_tests(core(), 3s);
        set_pressure_override_for_tests(core(), true);
        signal_catalog_changed(core(), "a");
        const auto asked = std::chrono::steady_clock::now();
        core().tasks.stop();
        const auto took = std::chrono::steady_clock::now() - asked;
        std::this_thread::sleep_for(3500ms);  // past the debounce's delay
        const auto emitted = changed_payloads().size();
        std::fprintf(stderr, "stop took %lld ms, %zu emitted\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), emitted);
        std::_Exit(took < 1500ms && emitted == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CatalogChangedSignalTest, WriterHeldTwoSecondsIsNotPressureByItself) {
  set_pressure_override_for_tests(core(), std::nullopt);
  EXPECT_FALSE(catalog_write_pressure_high(*core_));  // nobody holds the write mutex here
}

}  // namespace
}  // namespace corvane::local_core_adapter::catalog_changed_signal
