// The fetch watch in real time: renderer processes told to play proxy URLs, one that never
// fetches, one that fetches, and one paused with a queued next track that never fetches. After
// the threshold and the grace, only the first is reported ("proxy_fetch_failed", with the
// guidance the namespace's adapters call for), the paused one is suppressed, and the proxy
// goes on serving while the report probes its addresses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "fixtures/dsd_aiff_fixtures.hpp"
#include "ipc/events.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/streams.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "upnp/soap/action.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void send_action(const FakeRendererProcess& renderer, const std::string& action,
                 std::vector<std::pair<std::string, std::string>> arguments) {
  arguments.insert(arguments.begin(), {"InstanceID", "0"});
  const auto sent = soap::soap_action(renderer.base_url() + "/AVTransport/control", soap::kAvTransportService, action,
                                      soap::build_argument_xml(arguments));
  ASSERT_TRUE(sent.ok()) << action << ": " << sent.error().message;
}

// The renderers' transport state asked over SOAP, and the web view's events recorded.
class PeerFetchReportListener final : public proxy::NoFetchReportListener {
 public:
  explicit PeerFetchReportListener(std::shared_ptr<events::RecordingEventSink> events) : events_(std::move(events)) {}
  Result<std::string> transport_state(const std::string& control_url) override {
    return soap::get_transport_state(control_url);
  }
  void emit_proxy_fetch_failed_event(const std::string& payload_json) override {
    events_->emit("proxy_fetch_failed", payload_json);
  }

 private:
  std::shared_ptr<events::RecordingEventSink> events_;
};

TEST(FetchReportPeer, only_the_renderer_that_never_fetched_is_reported) {
  char pattern[] = "/tmp/corvane-fetch-report-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fixtures::write_bytes(root / "track.flac", fixtures::random_bytes(256 * 1024, 91));
  fixtures::write_bytes(root / "long.flac", fixtures::random_bytes(5 * 1024 * 1024, 92));
  auto events = std::make_shared<events::RecordingEventSink>();
  // Outlives the state, whose proxy runtime runs the reports.
  PeerFetchReportListener report_listener(events);
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  std::mutex beacons_mutex;
  std::vector<nlohmann::json> suppressed;

  testing::NetnsSandbox sandbox("fetchreport", {"10.77.6.1/24", "10.77.6.2/24", "10.77.6.3/24", "10.77.6.4/24"});
  if (!sandbox.available()) {
    fs::remove_all(root);
    GTEST_SKIP() << "network namespaces need root";
  }
  sandbox.run([&] {
    proxy::ListenerOptions options;
    options.first_port = 0;
    options.last_port = 0;
    auto sessions = (*state->lock())->proxy_sessions;
    const std::uint16_t port =
        proxy::start_proxy(proxy::runtime_of(*state), sessions, std::vector<std::uint8_t>(32, 3),
                           std::make_shared<proxy::TunnelUrlHolder>(), {}, false, options);
    ASSERT_NE(port, 0);
    proxy::set_beacon_sink([&](std::string_view, std::string_view, std::string_view message, const nlohmann::json& data) {
      if (message != "proxy_fetch_suppressed") return;
      std::lock_guard lock(beacons_mutex);
      suppressed.push_back(data);
    });

    FakeRendererProcess silent({"--bind", "10.77.6.2", "--no-ssdp", "--no-fetch", "--name", "Silent"});
    FakeRendererProcess fetching({"--bind", "10.77.6.3", "--no-ssdp", "--name", "Fetching"});
    FakeRendererProcess paused({"--bind", "10.77.6.4", "--no-ssdp", "--no-fetch", "--name", "Paused"});
    std::vector<std::string> session_ids;
    const auto start = [&](const FakeRendererProcess& renderer, const std::string& name, const std::string& ip,
                           bool gapless) {
      auto url = proxy::register_local_file(
          *proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
          *proxy::runtime_of(*state).session_watches, *sessions, (root / "track.flac").string(), ip, port,
          proxy_session::StreamConsumer::Network, std::nullopt, gapless);
      ASSERT_TRUE(url.ok()) << url.error().message;
      auto context = proxy::network_fetch_report_context_from_fields(
          *proxy::runtime_of(*state).bound_port, name, ip, "Corvane Test Peers", "Fake Renderer 1", "upnp", name,
          renderer.base_url() + "/AVTransport/control", port, {});
      context.gapless_prefetch = gapless;
      const auto id = proxy::session_id_from_stream_url(*url);
      ASSERT_TRUE(id.has_value());
      session_ids.push_back(*id);
      send_action(renderer, "SetAVTransportURI", {{"CurrentURI", *url}, {"CurrentURIMetaData", ""}});
      send_action(renderer, "Play", {{"Speed", "1"}});
      if (gapless) send_action(renderer, "Pause", {});
      proxy::schedule_network_session_fetch_report(
          proxy::runtime_of(*state).session_tasks, *proxy::runtime_of(*state).session_watches,
          *proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port, report_listener, *id, ip,
          context, proxy::stream_url_host(*url));
    };
    const auto started_at = std::chrono::steady_clock::now();
    start(silent, "Silent", "10.77.6.2", false);
    start(fetching, "Fetching", "10.77.6.3", false);
    start(paused, "Paused", "10.77.6.4", true);

    // A long stream served from before the report's probe sweep until after it: every piece
    // keeps coming while the report probes this computer's addresses.
    auto long_url =
        proxy::register_local_file(*proxy::runtime_of(*state).lan_address, *proxy::runtime_of(*state).bound_port,
                                   *proxy::runtime_of(*state).session_watches, *sessions, (root / "long.flac").string(),
                                   "10.77.6.1", port, proxy_session::StreamConsumer::Network, std::nullopt, false);
    ASSERT_TRUE(long_url.ok());
    std::this_thread::sleep_until(started_at + 12s);
    std::atomic<std::uint64_t> streamed{0};
    std::chrono::milliseconds longest_gap{0};
    auto last_piece = std::chrono::steady_clock::now();
    HttpRequest request;
    request.url = *long_url;
    request.max_response_bytes = 0;
    request.on_body_chunk = [&](std::string_view chunk) {
      const auto now = std::chrono::steady_clock::now();
      longest_gap = std::max(longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_piece));
      last_piece = now;
      streamed += chunk.size();
      // A slow client: the body takes until well past the sweep.
      std::this_thread::sleep_for(std::chrono::milliseconds(chunk.size() / 1024));
      return true;
    };
    const auto relayed = HttpClient().send(std::move(request));
    EXPECT_TRUE(relayed.ok());
    EXPECT_EQ(streamed.load(), 5u * 1024u * 1024u);
    EXPECT_LT(longest_gap, 1000ms);

    std::this_thread::sleep_until(started_at + 17s);
    const auto emitted = events->events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].name, "proxy_fetch_failed");
    const auto payload = nlohmann::json::parse(emitted[0].payload_json);
    EXPECT_EQ(payload["renderer_name"], "Silent");
    EXPECT_EQ(payload["renderer_ip"], "10.77.6.2");
    EXPECT_EQ(payload["stream_host"], "10.77.6.1");
    EXPECT_EQ(payload["platform"], "linux");
    // Every address of the namespace is on the renderer's subnet and answers: the stream
    // service is healthy, the renderer simply never came.
    EXPECT_EQ(payload["self_probe"], "ok");
    EXPECT_EQ(payload["failure_step"], "stream_service_unreachable");
    EXPECT_EQ(payload["guidance"],
              "Silent has not started downloading audio yet. Corvane's stream service is healthy on this computer — "
              "if playback does not resume, try playing the track again.");
    EXPECT_GT(fetching.status().value("bytes_fetched", 0), 0);
    std::lock_guard lock(beacons_mutex);
    ASSERT_EQ(suppressed.size(), 1u);
    EXPECT_EQ(suppressed[0]["reason"], "gapless_prefetch_while_paused");
    EXPECT_EQ(suppressed[0]["session_id"], session_ids[2]);
  });
  proxy::set_beacon_sink({});
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane
