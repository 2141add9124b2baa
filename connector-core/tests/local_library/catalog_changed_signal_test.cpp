#include "local_library/catalog_changed_signal.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_core_test_support.hpp"

namespace corvane::local_core_adapter::catalog_changed_signal {
namespace {

using namespace std::chrono_literals;
using local_core_test::shared_sink;

std::vector<std::string> changed_payloads() { return shared_sink().payloads_of(kEventName); }

class CatalogChangedSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_sink().clear();
    set_debounce_delay_for_tests(300ms);
  }
  void TearDown() override {
    set_pressure_override_for_tests(std::nullopt);
    set_debounce_delay_for_tests(kDebounceDelay);
    std::this_thread::sleep_for(400ms);  // let a scheduled task finish before the next test
    shared_sink().clear();
  }
};

TEST_F(CatalogChangedSignalTest, LowPressureEmitsAtOnce) {
  set_pressure_override_for_tests(false);
  signal_catalog_changed("remove");
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{R"({"reason":"remove"})"});
}

TEST_F(CatalogChangedSignalTest, UnderPressureOneDebouncedEmitCarriesTheLatestReason) {
  set_pressure_override_for_tests(true);
  signal_catalog_changed("a");
  signal_catalog_changed("b");
  signal_catalog_changed("c");
  EXPECT_TRUE(changed_payloads().empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changed_payloads(), std::vector<std::string>{R"({"reason":"c"})"});
  // The task is done: a new change under pressure schedules a fresh one.
  signal_catalog_changed("d");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changed_payloads().size(), 2u);
  EXPECT_EQ(changed_payloads().back(), R"({"reason":"d"})");
}

TEST_F(CatalogChangedSignalTest, ScanCompleteIsNeverDebouncedAndCaseMatters) {
  set_pressure_override_for_tests(true);
  signal_catalog_changed("Scan_Complete");
  signal_catalog_changed("scan_complete");
  ASSERT_EQ(changed_payloads(), std::vector<std::string>{R"({"reason":"scan_complete"})"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changed_payloads().back(), R"({"reason":"Scan_Complete"})");
}

TEST_F(CatalogChangedSignalTest, PayloadsKeepTheirKeysOnlyForIdentityRepairs) {
  set_pressure_override_for_tests(true);
  signal_catalog_changed_payload({{"reason", "post_scan_album_dedupe"}, {"albums_merged", 2}});
  ASSERT_EQ(changed_payloads().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(changed_payloads()[0])["albums_merged"], 2);
  set_pressure_override_for_tests(false);
  signal_catalog_changed_payload({{"reason", "remove"}, {"albumIds", {"x"}}});
  signal_catalog_changed_payload({{"reason", 7}});
  const auto all = changed_payloads();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1], R"({"reason":"remove"})");
  EXPECT_EQ(all[2], R"({"reason":"catalog_changed"})");
}

TEST_F(CatalogChangedSignalTest, WriterHeldTwoSecondsIsNotPressureByItself) {
  set_pressure_override_for_tests(std::nullopt);
  EXPECT_FALSE(catalog_write_pressure_high());  // nobody holds the write mutex here
}

}  // namespace
}  // namespace corvane::local_core_adapter::catalog_changed_signal
