// A renderer that never fetched: what the report tells the log, the beacons and the web view.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "common/random.hpp"
#include "ipc/events.hpp"
#include "logging/proxy_log.hpp"
#include "net/lan_address.hpp"
#include "proxy/fetch_failure_report.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/port_state.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;

// The test is the reports' listener: its web view records the events, its computer has one
// adapter and answers the probes the test decides.
class FetchFailureReportTest : public ::testing::Test, public FetchReportListener {
 protected:
  void SetUp() override {
    set_beacon_sink([this](std::string_view, std::string_view, std::string_view message, const nlohmann::json& data) {
      std::lock_guard lock(mutex_);
      if (message == "emitting proxy_fetch_failed") beacons_.push_back(data);
    });
    events_ = std::make_shared<events::RecordingEventSink>();
  }
  void TearDown() override { set_beacon_sink({}); }

  bool is_deep_buffer(const NetworkFetchReportContext& context) override { return context.model == "deep"; }
  Result<std::string> transport_state(const std::string&) override { return fail("transport state not available"); }
  void emit_proxy_fetch_failed_event(const std::string& payload_json) override {
    events_->emit("proxy_fetch_failed", payload_json);
  }
  std::vector<StreamHostCandidate> collect_candidates(LanAddress&, std::string_view) override {
    return {{"192.168.1.20", "same-subnet"}};
  }
  bool self_probe(std::string_view host, std::uint16_t) override {
    std::lock_guard lock(mutex_);
    probes_.push_back(std::string(host));
    return host == "127.0.0.1" ? loopback_answers_ : false;
  }
  std::vector<network_reachability::AdapterIp> list_adapters() override { return {{"192.168.1.20", "eth0", false}}; }

  static ProxyFetchFailure failure(std::string model) {
    ProxyFetchFailure made;
    made.renderer_name = "Den";
    made.renderer_ip = "192.168.1.50";
    made.stream_uri_host = "192.168.1.20";
    made.proxy_port = 8890;
    made.self_probe = "fail";
    made.candidates = nlohmann::json::array({{{"ip", "192.168.1.20"}, {"self_probe", "fail"}, {"source", "same-subnet"}}});
    made.context = network_fetch_report_context_from_fields(BoundPort{}, "Den", "192.168.1.50", "Acme", model, "upnp",
                                                            "r1", "http://192.168.1.50/avt", 8890, {});
    made.session_id = "s-1";
    return made;
  }

  NetworkSessionWatches watches_;
  LanAddress lan_address_;
  BoundPort bound_port_;
  std::mutex mutex_;
  std::vector<nlohmann::json> beacons_;
  std::vector<std::string> probes_;
  bool loopback_answers_ = false;
  std::shared_ptr<events::RecordingEventSink> events_;
};

TEST_F(FetchFailureReportTest, PayloadReachesLogBeaconAndWebView) {
  emit_proxy_fetch_failed(*this, failure("standard"));
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "proxy_fetch_failed");
  const auto payload = nlohmann::json::parse(events[0].payload_json);
  EXPECT_EQ(payload["platform"], "linux");
  EXPECT_EQ(payload["self_probe"], "fail");
  EXPECT_EQ(payload["failure_step"], "stream_service_unreachable");
  EXPECT_EQ(payload["stream_port"], 8890);
  EXPECT_EQ(payload["renderer_class"], "standard");
  EXPECT_EQ(payload["device_never_reached_threshold_secs"], 10);
  EXPECT_EQ(payload["network_category_switch_available"], false);
  EXPECT_EQ(payload["stream_host_probe_summary"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_never_reached_threshold_secs", "failure_step", "guidance",
                                            "network_category_switch_available", "platform", "renderer_class",
                                            "renderer_ip", "renderer_name", "self_probe", "stream_host",
                                            "stream_host_probe_summary", "stream_port"}));
  // Keys come out sorted in the text too.
  EXPECT_TRUE(events[0].payload_json.starts_with("{\"device_never_reached_threshold_secs\":10,"));
  ASSERT_EQ(beacons_.size(), 1u);
  EXPECT_EQ(beacons_[0], payload);
  // Not bound: no loopback probe.
  EXPECT_TRUE(probes_.empty());
}

TEST_F(FetchFailureReportTest, ALoopbackAnswerChangesOnlyTheGuidance) {
  loopback_answers_ = true;
  auto deep = failure("deep");
  deep.bound_port = 8890;
  emit_proxy_fetch_failed(*this, deep);
  const auto payload = nlohmann::json::parse(events_->events().at(0).payload_json);
  EXPECT_EQ(payload["self_probe"], "fail");
  EXPECT_TRUE(payload["guidance"].get<std::string>().find("is healthy on this computer") != std::string::npos);
  EXPECT_EQ(payload["renderer_class"], "deep_buffer");
  EXPECT_EQ(payload["device_never_reached_threshold_secs"], 45);
  EXPECT_EQ(probes_, std::vector<std::string>{"127.0.0.1"});

  // No answer on loopback: a second probe 400 ms later, then the caller's text.
  loopback_answers_ = false;
  probes_.clear();
  const auto started = std::chrono::steady_clock::now();
  emit_proxy_fetch_failed(*this, deep);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(probes_.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(events_->events().at(1).payload_json)["failure_step"], "stream_service_unreachable");
}

TEST_F(FetchFailureReportTest, ARendererThatNeverFetchesIsReportedAfterThresholdAndGrace) {
  const auto id = random::uuid_v4_text();
  register_network_session_watch(watches_, id, "192.168.1.50");
  const auto context = failure("standard").context;
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                   {id, "192.168.1.50", context, "192.168.1.20"}, {50ms, 50ms, 50ms, 50ms});
  ASSERT_EQ(events_->events().size(), 1u);

  // A fetch from the renderer's own address is delivery: nothing to report.
  const auto fetched = random::uuid_v4_text();
  register_network_session_watch(watches_, fetched, "192.168.1.50");
  note_network_session_fetch(watches_, fetched, "::ffff:192.168.1.50", std::nullopt);
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                   {fetched, "192.168.1.50", context, "192.168.1.20"}, {50ms, 50ms, 50ms, 50ms});
  EXPECT_EQ(events_->events().size(), 1u);
}

}  // namespace
}  // namespace corvane::proxy
