// The mDNS browser against fake AirPlay receivers across a veth pair: a receiver whose address
// lies on a subnet no sweep covers is resolved and then found by the SOOD scan there; hostile
// responders (loops, truncation, false counts, loopback and public addresses, an off-link
// sender) add nothing and stop nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/asio_runtime.hpp"
#include "common/runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "discovery/mdns_browser_task.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "fake_sood_endpoint_process.hpp"
#include "ipc/events.hpp"
#include "peer_process.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class FakeMdnsResponderProcess : public PeerProcess {
 public:
  FakeMdnsResponderProcess(std::vector<std::string> arguments, const std::string& netns) : PeerProcess("fake-mdns") {
    arguments.insert(arguments.begin(), {FAKE_MDNS_RESPONDER_BINARY, "--log", (directory() / "events.jsonl").string()});
    arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
    start(std::move(arguments));
  }
  std::size_t queries() const { return read_events("events.jsonl", "query").size(); }
};

std::set<std::string> cross_subnet(app_state_lock::AppStateLock& state) {
  auto locked = state.lock();
  return {locked.value()->mdns_cross_subnet_ips.begin(), locked.value()->mdns_cross_subnet_ips.end()};
}

bool wait_for_browser(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

TEST(MdnsBrowser, far_receiver_widens_the_sood_scan_and_hostile_responders_add_nothing) {
  // The far subnet 10.83.0.0/24 lives behind the peer side, reached through the default route.
  testing::NetnsPair pair("mdns", {"10.82.0.1/24"},
                          {"10.82.0.254/24", "10.82.0.5/24", "10.82.0.6/24", "10.82.0.7/24", "10.82.0.8/24",
                           "10.82.0.9/24", "10.82.0.10/24", "10.83.0.7/24", "10.83.0.9/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  std::vector<std::unique_ptr<FakeMdnsResponderProcess>> peers;
  std::unique_ptr<FakeSoodEndpointProcess> far_endpoint;
  std::unique_ptr<FakeMdnsResponderProcess> lounge;
  const auto& peer_ns = pair.peer().name();
  {
    lounge = std::make_unique<FakeMdnsResponderProcess>(
        std::vector<std::string>{"--bind", "10.82.0.5", "--instance", "Lounge", "--address", "10.83.0.7"}, peer_ns);
    const std::vector<std::vector<std::string>> hostile = {
        {"--bind", "10.82.0.6", "--instance", "Loop", "--address", "10.83.0.50", "--mode", "compression-loop"},
        {"--bind", "10.82.0.7", "--instance", "Cut", "--address", "10.83.0.51", "--mode", "truncated"},
        {"--bind", "10.82.0.8", "--instance", "Many", "--address", "10.83.0.52", "--mode", "counts-beyond"},
        {"--bind", "10.82.0.9", "--instance", "Self", "--address", "127.0.0.1"},
        {"--bind", "10.82.0.10", "--instance", "Public", "--address", "8.8.8.8"},
        // Routed to us from another subnet: not a neighbour on the link.
        {"--bind", "10.83.0.9", "--instance", "Stranger", "--address", "10.83.0.53"},
    };
    for (const auto& arguments : hostile) peers.push_back(std::make_unique<FakeMdnsResponderProcess>(arguments, peer_ns));
    far_endpoint = std::make_unique<FakeSoodEndpointProcess>(
        std::vector<std::string>{"--bind", "10.83.0.7", "--name", "Far Lounge", "--unique-id", "far-1"}, peer_ns);
  }
  ASSERT_NE(far_endpoint->raat_port(), 0u);

  pair.local().run([&] {
    runtime::Options options;
    options.worker_threads = 2;
    options.name = "mdns-test";
    auto rt = std::make_shared<runtime::Runtime>(options);
    // No pinned addresses: the state's per-device folder is one that does not exist.
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(),
        corvane::transport::transport_without_parts(),
        std::filesystem::temp_directory_path() / ("corvane-mdns-home-" + std::to_string(::getpid())) / ".corvane");
    mdns_browser::start_browser(rt, state, {.max_query_interval = 2s});
    EXPECT_TRUE(wait_for_browser([&] { return cross_subnet(*state).contains("10.83.0.7"); }, 10s));
    // Several more query rounds reach every responder; nothing else is learned.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(cross_subnet(*state), std::set<std::string>{"10.83.0.7"});
    EXPECT_GE(lounge->queries(), 2u);

    // The next SOOD scan asks the far address, and the endpoint there is registered.
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(),
                                   corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    std::promise<void> done;
    runtime::spawn(*rt, "scan", [&]() -> boost::asio::awaitable<void> {
      co_await upnp::sood_subnet_scan(context, nullptr);
      done.set_value();
    });
    done.get_future().wait();
    {
      auto locked = state->lock();
      const auto& renderers = locked.value()->renderers;
      ASSERT_TRUE(renderers.contains("raat-far-1"));
      EXPECT_EQ(renderers.at("raat-far-1").ip, "10.83.0.7");
      EXPECT_EQ(renderers.at("raat-far-1").name, "Far Lounge");
      EXPECT_EQ(renderers.size(), 1u);
    }
    rt->shutdown();
  });
}

}  // namespace
}  // namespace corvane
