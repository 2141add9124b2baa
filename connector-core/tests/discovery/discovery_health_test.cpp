#include "discovery/discovery_health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "discovery/discovery_health_degrade.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::discovery_health {
namespace {

constexpr std::string_view kDegradedEvent = "corvane://discovery-degraded";

class DiscoveryHealth : public ::testing::Test {
 protected:
  // One scan as the discovery cycle reports it.
  void scan(std::size_t locations) {
    watch_.maybe_emit_discovery_degraded(emitter_, lan_address_, bound_port_,
                                         watch_.record_ssdp_scan_response_count(locations));
  }
  void empty_scans(int count) {
    for (int i = 0; i < count; ++i) scan(0);
  }

  std::vector<nlohmann::json> degraded_events() const {
    std::vector<nlohmann::json> payloads;
    for (const auto& event : emitter_.events()) {
      if (event.name == kDegradedEvent) payloads.push_back(nlohmann::json::parse(event.payload_json));
    }
    return payloads;
  }

  EmptyScanWatch watch_;
  proxy::LanAddress lan_address_;
  proxy::BoundPort bound_port_;
  events::RecordingEventEmitter emitter_;
};

TEST_F(DiscoveryHealth, fifth_empty_scan_in_a_row_emits_once_with_logs) {
  const auto text_log = discovery_test::watch_text_log();
  const auto diagnostics = discovery_test::watch_diagnostic_log();
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_TRUE(degraded_events().empty());
  const auto fifth = watch_.record_ssdp_scan_response_count(0);
  ASSERT_EQ(fifth, 5u);
  watch_.maybe_emit_discovery_degraded(emitter_, lan_address_, bound_port_, fifth);
  EXPECT_EQ(watch_.record_ssdp_scan_response_count(0), 6u);  // later ones keep their count
  empty_scans(3);

  const auto events = degraded_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["consecutive_zero_responses"], 5);
  EXPECT_EQ(events[0]["recovery"], "restart_discovery");
  EXPECT_EQ(events[0]["message"],
            "Corvane is not finding devices on your network. Try restarting Corvane — a previous copy may still be "
            "running after an update.");
  for (const char* key : {"egress_interface", "primary_lan", "proxy_port", "network_category"}) {
    EXPECT_TRUE(events[0].contains(key)) << key;
  }

  const auto errors = text_log.lines_with(
      "[DiscoveryHealth] 5 consecutive zero-response SSDP scans — likely stale instance or broken discovery "
      "listeners");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" ERROR "), std::string::npos);
  const auto records = diagnostics.lines_with("\"msg\":\"consecutive zero-response SSDP scans\"");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"cat\":\"DiscoveryHealth\""), std::string::npos);
  EXPECT_NE(records[0].find("\"recovery\":\"restart_discovery_or_quit_stale_instance\""), std::string::npos);
  EXPECT_EQ(records[0].find("\"message\""), std::string::npos);
  EXPECT_NE(records[0].find("\"level\":\"warn\""), std::string::npos);
}

TEST_F(DiscoveryHealth, a_scan_with_a_location_or_a_reset_rearms_the_event) {
  empty_scans(5);
  scan(1);
  empty_scans(5);
  watch_.reset_discovery_health();
  empty_scans(5);
  const auto events = degraded_events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event["consecutive_zero_responses"], 5);
}

TEST_F(DiscoveryHealth, a_reset_starts_the_count_again) {
  empty_scans(5);
  watch_.reset_discovery_health();
  empty_scans(2);
  EXPECT_EQ(degraded_events().size(), 1u);
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_FALSE(watch_.record_ssdp_scan_response_count(0));
  EXPECT_EQ(watch_.record_ssdp_scan_response_count(0), 5u);
}

TEST_F(DiscoveryHealth, no_streak_emits_nothing) {
  watch_.maybe_emit_discovery_degraded(emitter_, lan_address_, bound_port_, std::nullopt);
  EXPECT_TRUE(degraded_events().empty());
}

TEST(DegradedPayload, missing_network_facts_become_null_and_present_ones_are_copied) {
  const nlohmann::json network = {{"primary_lan", "192.168.1.5"}, {"proxy_port", 48123}, {"unrelated", true}};
  const auto payload = discovery_health_degrade::discovery_degraded_event_payload(7, network);
  const auto record = discovery_health_degrade::discovery_degraded_diagnostic_log(7, network);
  for (const auto* data : {&payload, &record}) {
    EXPECT_EQ((*data)["consecutive_zero_responses"], 7);
    EXPECT_EQ((*data)["primary_lan"], "192.168.1.5");
    EXPECT_EQ((*data)["proxy_port"], 48123);
    EXPECT_TRUE((*data)["egress_interface"].is_null());
    EXPECT_TRUE((*data)["network_category"].is_null());
    EXPECT_FALSE(data->contains("unrelated"));
  }
  EXPECT_EQ(payload.size(), 7u);
  EXPECT_EQ(record.size(), 6u);
  EXPECT_EQ(record["recovery"], "restart_discovery_or_quit_stale_instance");
  // Not an object at all: every fact is null, nothing fails.
  const auto bare = discovery_health_degrade::discovery_degraded_event_payload(5, nlohmann::json());
  EXPECT_TRUE(bare["primary_lan"].is_null());
}

}  // namespace
}  // namespace corvane::discovery_health
