#include "proxy/network_session_watch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/random.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/fetch_failure_report.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;

struct SessionBeacon {
  std::string message;
  nlohmann::json data;
};

// Records the proxy's beacons and the failures reported for the test's lifetime; the reports
// the test runs ask it as their listener.
class NetworkSessionWatchTest : public ::testing::Test, public FetchReportListener {
 protected:
  void SetUp() override {
    set_beacon_sink([this](std::string_view, std::string_view, std::string_view message, const nlohmann::json& data) {
      std::lock_guard lock(mutex_);
      beacons_.push_back({std::string(message), data});
    });
  }
  void TearDown() override { set_beacon_sink({}); }

  bool is_deep_buffer(const NetworkFetchReportContext& context) override { return context.model == "deep"; }
  Result<std::string> transport_state(const std::string&) override { return transport_state_; }
  void emit_proxy_fetch_failed_event(const std::string&) override {}
  std::vector<StreamHostCandidate> collect_candidates(LanAddress&, std::string_view) override {
    if (on_collect_candidates_) on_collect_candidates_();
    return {{"10.0.0.2", "same-subnet"}, {"10.0.1.2", "primary-lan"}};
  }
  bool self_probe(std::string_view host, std::uint16_t) override {
    return std::find(reachable_.begin(), reachable_.end(), host) != reachable_.end();
  }
  void report_fetch_failed(const ProxyFetchFailure& failure) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(failure);
  }

  std::vector<SessionBeacon> beacons(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::vector<SessionBeacon> found;
    for (const auto& beacon : beacons_) {
      if (beacon.message == message) found.push_back(beacon);
    }
    return found;
  }
  std::vector<ProxyFetchFailure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  static std::string new_session() { return random::uuid_v4_text(); }
  static NetworkFetchReportContext context(std::string model = "standard", bool gapless = false) {
    auto made = network_fetch_report_context_from_fields(BoundPort{}, "Den", "10.0.0.9", "Acme", model, "upnp", "r1",
                                                         "http://10.0.0.9/avt", 8888, {});
    made.gapless_prefetch = gapless;
    return made;
  }
  static FetchReportTimings fast() { return {100ms, 150ms, 100ms, 100ms}; }

  NetworkSessionWatches watches_;
  LanAddress lan_address_;
  BoundPort bound_port_;
  std::mutex mutex_;
  std::vector<SessionBeacon> beacons_;
  std::vector<ProxyFetchFailure> failures_;
  Result<std::string> transport_state_ = std::string("PLAYING");
  std::vector<std::string> reachable_ = {"10.0.0.2", "10.0.1.2"};
  // Runs when a report gathers its candidates: after its wait and grace, before a deep
  // buffer's debounce.
  std::function<void()> on_collect_candidates_;
};

TEST_F(NetworkSessionWatchTest, fetch_notes_match_the_renderer_address_and_latch) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  note_network_session_fetch(watches_, id, "10.0.0.5", std::nullopt);
  auto reach = network_session_reachability(watches_, id);
  EXPECT_TRUE(reach.fetched);
  EXPECT_FALSE(reach.device_reached_us);
  EXPECT_EQ(reach.fetch_from_ip, "10.0.0.5");
  note_network_session_fetch(watches_, id, "::ffff:10.0.0.9", std::nullopt);
  note_network_session_fetch(watches_, id, "10.0.0.7", std::nullopt);
  reach = network_session_reachability(watches_, id);
  EXPECT_TRUE(reach.device_reached_us);
  EXPECT_EQ(reach.fetch_from_ip, "10.0.0.7");
  const auto notes = beacons("network renderer proxy fetch");
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].data["outcome"], "fetch_from_unexpected_ip");
  EXPECT_EQ(notes[1].data["outcome"], "device_fetched_from_us");
  EXPECT_EQ(notes[1].data["ip_match"], true);
  EXPECT_EQ(gapless_prefetch_delivery(watches_, id), GaplessPrefetchDelivery::Delivered);

  // An unwatched session changes nothing but still writes its beacon.
  const auto stray = new_session();
  note_network_session_fetch(watches_, stray, "10.0.0.9", std::string("10.0.0.9"));
  EXPECT_FALSE(network_session_reachability(watches_, stray).fetched);
  EXPECT_EQ(beacons("network renderer proxy fetch").back().data["expected_renderer_ip"], "10.0.0.9");
}

// A group's one stream reaches each member: the first time its data reached each one is kept,
// later deliveries do not move it, and an address it never reached, or a session not watched,
// has none. A fetch alone is no delivery.
TEST_F(NetworkSessionWatchTest, each_peers_first_data_is_kept_apart) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  note_network_session_fetch(watches_, id, "10.0.0.6", std::nullopt);
  note_network_session_data(watches_, id, "10.0.0.5");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  note_network_session_data(watches_, id, "::ffff:10.0.0.9");
  const auto first_of_5 = first_data_to(watches_, id, "10.0.0.5");
  const auto first_of_9 = first_data_to(watches_, id, "10.0.0.9");
  ASSERT_TRUE(first_of_5 && first_of_9);
  EXPECT_LT(*first_of_5, *first_of_9);
  note_network_session_data(watches_, id, "10.0.0.5");
  EXPECT_EQ(first_data_to(watches_, id, "10.0.0.5"), first_of_5);
  EXPECT_EQ(first_data_to(watches_, id, "::ffff:10.0.0.9"), first_of_9);
  EXPECT_FALSE(first_data_to(watches_, id, "10.0.0.6"));
  const auto unwatched = new_session();
  note_network_session_data(watches_, unwatched, "10.0.0.5");
  EXPECT_FALSE(first_data_to(watches_, unwatched, "10.0.0.5"));
}

TEST_F(NetworkSessionWatchTest, renewal_keeps_flags_until_the_entry_is_an_hour_old) {
  time::VirtualClock clock;
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9", clock);
  note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  register_network_session_watch(watches_, id, "10.0.0.10", clock);
  EXPECT_TRUE(network_session_reachability(watches_, id).device_reached_us);
  clock.advance(3600s);
  register_network_session_watch(watches_, id, "10.0.0.10", clock);
  EXPECT_FALSE(network_session_reachability(watches_, id).fetched);
}

TEST_F(NetworkSessionWatchTest, a_fetch_during_the_grace_counts_as_delivered) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  // The fetch comes 200 ms into a grace of a second: a busy machine's delays on either side
  // stay inside it.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  });
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this, {id, "10.0.0.9", context(), "10.0.0.2"},
                                   {100ms, 150ms, 1000ms, 100ms});
  late.join();
  const auto suppressed = beacons("proxy_fetch_suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0].data["reason"], "device_fetch_grace_recovered");
  EXPECT_EQ(suppressed[0].data["sustained_failure_threshold_secs"], 10);
  EXPECT_EQ(suppressed[0].data["extra"], (nlohmann::json{{"grace_secs", 4}}));
  EXPECT_EQ(beacons("network renderer proxy fetch check").at(0).data["outcome"], "device_fetched_from_us");
  EXPECT_TRUE(failures().empty());
  EXPECT_FALSE(network_session_reachability(watches_, id).fetched) << "the report ends the watch";
}

// A report still waiting when its owner goes ends its watch and says nothing: the owner's end
// does not wait out the threshold, and no verdict is given on a stream nobody waited for.
TEST_F(NetworkSessionWatchTest, a_scheduled_report_stops_with_its_owner_without_a_verdict) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  note_network_session_fetch(watches_, id, "10.0.0.5", std::nullopt);
  runtime::BackgroundTasks tasks;
  schedule_network_session_fetch_report(tasks, watches_, lan_address_, bound_port_, *this, id, "10.0.0.9", context(),
                                        "10.0.0.2");
  EXPECT_EQ(tasks.unjoined_count(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
  EXPECT_TRUE(beacons("network renderer proxy fetch check").empty());
  EXPECT_TRUE(failures().empty());
  EXPECT_FALSE(network_session_reachability(watches_, id).fetched) << "the stopped report ends the watch";
}

TEST_F(NetworkSessionWatchTest, silence_without_a_context_gives_only_the_check_beacon) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                   {id, "10.0.0.9", std::nullopt, "10.0.0.2"}, fast());
  const auto check = beacons("network renderer proxy fetch check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].data["outcome"], "device_never_reached_us");
  EXPECT_EQ(check[0].data["fetch_from_ip"], nullptr);
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(beacons("stream host self-probe summary").empty());
}

TEST_F(NetworkSessionWatchTest, paused_renderer_holding_a_prefetch_is_no_failure) {
  transport_state_ = std::string("PAUSED_PLAYBACK");
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  mark_gapless_prefetch_session(watches_, id);
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                   {id, "10.0.0.9", context("standard", true), "10.0.0.2"}, fast());
  const auto suppressed = beacons("proxy_fetch_suppressed");
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(suppressed[0].data["reason"], "gapless_prefetch_while_paused");
  EXPECT_EQ(gapless_prefetch_delivery(watches_, id), GaplessPrefetchDelivery::Pending);
  EXPECT_TRUE(failures().empty());
}

TEST_F(NetworkSessionWatchTest, never_reached_prefetch_is_recorded_and_reported) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  mark_gapless_prefetch_session(watches_, id);
  run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                   {id, "10.0.0.9", context("standard", true), "10.0.0.2"}, fast());
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].self_probe, "ok");
  EXPECT_EQ(failures()[0].session_id, id);
  EXPECT_EQ(gapless_prefetch_delivery(watches_, id), GaplessPrefetchDelivery::NeverReached);
  EXPECT_TRUE(gapless_prefetch_delivery_failed(watches_, "http://10.0.0.2:8888/stream/" + id + "/t/1"));
  const auto summary = beacons("stream host self-probe summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].data["advertised_probe"], "ok");
  EXPECT_EQ(summary[0].data["candidates"].size(), 2u);
}

TEST_F(NetworkSessionWatchTest, deep_buffer_debounce_recovers_unless_the_advertised_host_is_wrong) {
  for (const bool advertised_wrong : {false, true}) {
    failures_.clear();
    beacons_.clear();
    const auto id = new_session();
    register_network_session_watch(watches_, id, "10.0.0.9");
    const std::string advertised = advertised_wrong ? "10.9.9.9" : "10.0.0.2";
    // The fetch comes after the first wait and the grace, inside the debounce.
    on_collect_candidates_ = [&] { note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt); };
    run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this,
                                     {id, "10.0.0.9", context("deep"), advertised}, fast());
    on_collect_candidates_ = {};
    const auto suppressed = beacons("proxy_fetch_suppressed");
    ASSERT_EQ(suppressed.size(), 1u) << advertised_wrong;
    EXPECT_EQ(suppressed[0].data["reason"], "deep_buffer_debounce_recovered");
    EXPECT_EQ(suppressed[0].data["sustained_failure_threshold_secs"], 45);
    ASSERT_EQ(failures().size(), advertised_wrong ? 1u : 0u);
    if (advertised_wrong) {
      EXPECT_EQ(failures()[0].self_probe, "fail");
    }
  }
}

TEST_F(NetworkSessionWatchTest, an_earlier_report_does_not_end_the_watch_a_later_one_reads) {
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  FetchReportTask first{id, "10.0.0.9", std::nullopt, "10.0.0.2"};
  first.report_token = 0;
  std::thread earlier(
      [&] { run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this, first, fast()); });
  std::this_thread::sleep_for(20ms);
  // The second report is scheduled while the first still waits: it now holds the watch.
  FetchReportTask second{id, "10.0.0.9", std::nullopt, "10.0.0.2"};
  std::thread later([&] {
    run_network_session_fetch_report(watches_, lan_address_, bound_port_, *this, second, {400ms, 400ms, 100ms, 100ms});
  });
  earlier.join();
  note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  later.join();
  const auto checks = beacons("network renderer proxy fetch check");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].data["outcome"], "device_never_reached_us");
  EXPECT_EQ(checks[1].data["outcome"], "device_fetched_from_us");
}

TEST_F(NetworkSessionWatchTest, transcode_failures_and_contexts) {
  const auto id = new_session();
  EXPECT_FALSE(network_session_transcode_failed_for_stream_url(watches_, "http://h:8888/stream/" + id + "/t/1"));
  note_network_session_transcode_failed(watches_, id);
  EXPECT_TRUE(network_session_transcode_failed_for_stream_url(watches_, "http://h:8888/stream/" + id + "/t/1"));
  EXPECT_FALSE(network_session_transcode_failed_for_stream_url(watches_, "http://h:8888/other/" + id));
  const auto made = context();
  EXPECT_EQ(made.proxy_port, 8888);
  EXPECT_FALSE(made.gapless_prefetch);
  EXPECT_EQ(made.control_url, "http://10.0.0.9/avt");
}

TEST_F(NetworkSessionWatchTest, a_failed_fetch_is_known_until_the_next_fetch_and_the_oldest_failures_go_first) {
  const auto url_of = [](const std::string& id) { return "http://h:8888/stream/" + id + "/t/1"; };
  const auto id = new_session();
  register_network_session_watch(watches_, id, "10.0.0.9");
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(id)), std::nullopt);
  note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  note_network_session_failed(watches_, id, "the stream's upstream broke off: connection reset");
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(id)), "the stream's upstream broke off: connection reset");
  // The renderer came back for the stream (a retry, a seek): its new fetch has not failed.
  note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(id)), std::nullopt);

  const auto transcoded = new_session();
  note_network_session_transcode_failed(watches_, transcoded);
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(transcoded)), "the network transcode failed");

  std::vector<std::string> failed;
  for (std::size_t i = 0; i < kSessionFailureCapacity; ++i) {
    failed.push_back(new_session());
    note_network_session_failed(watches_, failed.back(), "broke off");
  }
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(transcoded)), std::nullopt);
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(failed.front())), "broke off");
  EXPECT_EQ(network_session_failure_for_stream_url(watches_, url_of(failed.back())), "broke off");
  clear_network_session_watch(watches_, id);
}

// Two programs in one process (the app and a test's own, two tests' proxies) each see only
// the sessions their own proxy served.
TEST_F(NetworkSessionWatchTest, what_one_program_watches_stays_out_of_another) {
  const auto url_of = [](const std::string& id) { return "http://h:8888/stream/" + id + "/t/1"; };
  const auto id = new_session();
  NetworkSessionWatches other;
  register_network_session_watch(watches_, id, "10.0.0.9");
  mark_gapless_prefetch_session(watches_, id);
  note_network_session_fetch(watches_, id, "10.0.0.9", std::nullopt);
  note_network_session_transcode_failed(watches_, id);

  EXPECT_TRUE(network_session_reachability(watches_, id).fetched);
  EXPECT_FALSE(network_session_reachability(other, id).fetched);
  EXPECT_EQ(gapless_prefetch_delivery(other, id), std::nullopt);
  EXPECT_FALSE(network_session_transcode_failed_for_stream_url(other, url_of(id)));
  EXPECT_EQ(network_session_failure_for_stream_url(other, url_of(id)), std::nullopt);

  register_network_session_watch(other, id, "10.0.0.7");
  EXPECT_FALSE(network_session_reachability(other, id).fetched);
  EXPECT_TRUE(network_session_reachability(watches_, id).device_reached_us) << "the other program's renewal left ours";
}

}  // namespace
}  // namespace corvane::proxy
