// The SOOD subnet scan end to end: fake Roon Ready endpoints (some misbehaving) on the other
// side of a veth pair answer the real sweeps, and the registry must hold each real endpoint
// once, named, with its RAAT port, one that names no port as a player that cannot play, and
// nothing for the rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "common/asio_runtime.hpp"
#include "common/runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "fake_sood_endpoint_process.hpp"
#include "ipc/events.hpp"
#include "renderers/raat/raat_client_asio.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/raat/raat_volume.hpp"
#include "renderers/raat/sood_announce_listener.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::shared_ptr<runtime::Runtime> make_runtime() {
  runtime::Options options;
  options.worker_threads = 2;
  options.name = "sood-test";
  return std::make_shared<runtime::Runtime>(options);
}

// Runs `task` on the runtime and waits for its value.
template <typename T, typename Task>
T run_task(runtime::Runtime& rt, Task task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  runtime::spawn(rt, "test", [&promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
    promise.set_value(co_await task());
  });
  return future.get();
}

std::map<std::string, renderer::Renderer> sood_registry(app_state_lock::AppStateLock& state) {
  std::map<std::string, renderer::Renderer> copy;
  auto locked = state.lock();
  for (const auto& [id, r] : locked.value()->renderers) copy.emplace(id, r);
  return copy;
}

using Peers = std::vector<std::unique_ptr<FakeSoodEndpointProcess>>;

void start_peer(const testing::NetnsSandbox& side, Peers& peers, std::vector<std::string> arguments) {
  peers.push_back(std::make_unique<FakeSoodEndpointProcess>(std::move(arguments), side.name()));
  ASSERT_NE(peers.back()->raat_port(), 0) << peers.back()->ready_line();
}

TEST(SoodScan, registers_real_endpoints_once_a_portless_one_as_unplayable_and_nothing_for_the_rest) {
  testing::NetnsPair pair("sood", {"10.78.0.1/24"},
                          {"10.78.0.254/24", "10.78.0.2/24", "10.78.0.3/24", "10.78.0.4/24", "10.78.0.5/24",
                           "10.78.0.6/24", "10.78.0.8/24", "10.78.0.9/24", "10.78.0.10/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  Peers peers;
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.2", "--name", "Den", "--unique-id", "den-1"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.3", "--sood", "wrong-type"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.4", "--sood", "garbage"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.5", "--sood", "no-tcp-port"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.6", "--name", "Study", "--sood", "no-name", "--raat", "interleave"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.8", "--name", "Kitchen SOOD"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.9", "--sood", "wrong-version"});
  start_peer(pair.peer(), peers, {"--bind", "10.78.0.10", "--sood", "truncated"});
  const auto den_port = peers[0]->raat_port();
  const auto kitchen_port = peers[5]->raat_port();

  pair.local().run([&] {
    auto rt = make_runtime();
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    // No pinned addresses: the state's per-device folder is one that does not exist.
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(),
        corvane::transport::transport_without_parts(),
        std::filesystem::temp_directory_path() / ("corvane-sood-home-" + std::to_string(::getpid())) / ".corvane");
    {
      renderer::Renderer kitchen;
      kitchen.id = "uuid:kitchen";
      kitchen.name = "Kitchen";
      kitchen.ip = "10.78.0.8";
      kitchen.control_url = "http://10.78.0.8:49152/AVTransport/control";
      state->lock().value()->renderers.emplace(kitchen.id, kitchen);
    }
    upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(),
                                   corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    // The scan's own port-9003 socket beside the announcement listener, as discovery runs it.
    auto& io = runtime::io_context(*rt);
    auto listener = upnp::open_discovery_listener_socket(io, 9003, upnp::MulticastMembership{"239.255.90.90", "SOOD"});
    auto scan_socket = upnp::open_sood_scan_socket(io, *network_interfaces::Ipv4Address::parse("10.78.0.1"));
    ASSERT_TRUE(listener && scan_socket);
    auto persistent = std::make_shared<upnp::SoodSocket>(upnp::SoodSocket{std::move(*scan_socket)});

    const auto started = std::chrono::steady_clock::now();
    run_task<bool>(*rt, [&]() -> asio::awaitable<bool> {
      co_await upnp::sood_subnet_scan(context, persistent);
      co_return true;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    auto renderers = sood_registry(*state);
    ASSERT_EQ(renderers.size(), 4u) << [&] {
      std::string ids;
      for (const auto& [id, r] : renderers) ids += id + " ";
      return ids;
    }();
    ASSERT_TRUE(renderers.contains("raat-den-1"));
    const auto& den = renderers.at("raat-den-1");
    EXPECT_EQ(den.name, "Den");
    EXPECT_EQ(den.ip, "10.78.0.2");
    EXPECT_EQ(den.transport_type, "raat");
    EXPECT_EQ(den.raat_port, den_port);
    EXPECT_TRUE(den.can_play);
    // Named through get_info; having no unique id, its id is made from its address.
    const auto study = std::find_if(renderers.begin(), renderers.end(),
                                    [](const auto& entry) { return entry.second.ip == "10.78.0.6"; });
    ASSERT_NE(study, renderers.end());
    EXPECT_EQ(study->second.name, "Study");
    EXPECT_EQ(study->first, "raat-10-78-0-6");
    // Listed, but with no way to play until a later look finds one.
    const auto portless = std::find_if(renderers.begin(), renderers.end(),
                                       [](const auto& entry) { return entry.second.ip == "10.78.0.5"; });
    ASSERT_NE(portless, renderers.end());
    EXPECT_EQ(portless->second.transport_type, "raat");
    EXPECT_FALSE(portless->second.raat_port.has_value());
    EXPECT_FALSE(portless->second.can_play);
    // The UPnP renderer known at the address took the port instead of a second entry.
    EXPECT_EQ(renderers.at("uuid:kitchen").raat_port, kitchen_port);
    EXPECT_TRUE(renderers.at("uuid:kitchen").can_play);

    nlohmann::json completion;
    for (const auto& event : emitter->events()) {
      if (event.name == "discovery-status") completion = nlohmann::json::parse(event.payload_json);
    }
    EXPECT_EQ(completion["phase"], "sood_complete");
    EXPECT_EQ(completion["sood_added"], 3);
    EXPECT_EQ(completion["total_renderers"], 4);
    // Every endpoint was asked, by multicast and by unicast.
    for (const auto& peer : peers) EXPECT_GE(peer->events("sood_query").size(), 2u) << peer->ready_line();
    rt->shutdown();
  });
}

TEST(SoodScan, pinned_probe_takes_answers_only_from_the_addresses_it_asked) {
  testing::NetnsPair pair("soodpin", {"10.79.0.1/24"}, {"10.79.0.254/24", "10.79.1.2/24", "10.79.1.3/24",
                                                        "10.79.1.4/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  Peers peers;
  start_peer(pair.peer(), peers, {"--bind", "10.79.1.2", "--name", "Far Den"});
  // Asked at .3, answers from .4.
  start_peer(pair.peer(), peers, {"--bind", "10.79.1.3", "--sood", "other-source=10.79.1.4"});
  pair.local().run([&] {
    auto rt = make_runtime();
    const auto records = run_task<std::vector<upnp::SoodDeviceInfo>>(*rt, [] {
      return upnp::sood_probe_pinned({"10.79.1.2", "10.79.1.3", "kitchen-player", "10.79.1.9:9003"}, nullptr, 1500ms);
    });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ip, "10.79.1.2");
    EXPECT_EQ(records[0].name, "Far Den");
    EXPECT_EQ(records[0].raat_port, peers[0]->raat_port());
    EXPECT_EQ(peers[1]->events("sood_answer").size(), 1u);
    rt->shutdown();
  });
}

TEST(SoodScan, unicast_answers_reach_the_scan_socket_and_announcements_the_listener) {
  testing::NetnsPair pair("sood9003", {"10.80.0.1/24"}, {"10.80.0.2/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  // Declared first so that it outlives the sockets made on it.
  asio::io_context io;
  std::optional<asio::ip::udp::socket> listener;
  std::optional<asio::ip::udp::socket> scan;
  pair.local().run([&] {
    listener = upnp::open_discovery_listener_socket(io, 9003, upnp::MulticastMembership{"239.255.90.90", "SOOD"});
    scan = upnp::open_sood_scan_socket(io, *network_interfaces::Ipv4Address::parse("10.80.0.1"));
  });
  ASSERT_TRUE(listener && scan);
  pair.peer().run([] {
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9003);
      ::inet_pton(AF_INET, "10.80.0.1", &to.sin_addr);
      ::sendto(fd, "unicast", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      if (i == 0) {
        ::inet_pton(AF_INET, "239.255.90.90", &to.sin_addr);
        ::sendto(fd, "group", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      }
      ::close(fd);
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto drain = [](asio::ip::udp::socket& socket) {
    std::map<std::string, int> seen;
    char buffer[64];
    for (;;) {
      const auto n = ::recv(socket.native_handle(), buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) return seen;
      ++seen[std::string(buffer, static_cast<std::size_t>(n))];
    }
  };
  EXPECT_EQ(drain(*scan), (std::map<std::string, int>{{"unicast", 40}}));
  EXPECT_EQ(drain(*listener), (std::map<std::string, int>{{"group", 1}}));
}

TEST(SoodAnnounceListener, registers_an_announcing_endpoint_and_stays_bounded_under_a_flood) {
  testing::NetnsPair pair("soodann", {"10.85.0.1/24"},
                          {"10.85.0.254/24", "10.85.0.2/24", "10.85.0.3/24", "10.85.0.4/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces need root";
  Peers peers;
  start_peer(pair.peer(), peers, {"--bind", "10.85.0.2", "--name", "Porch", "--unique-id", "porch", "--announce-ms", "300"});
  start_peer(pair.peer(), peers,
             {"--bind", "10.85.0.4", "--name", "Attic", "--unique-id", "attic", "--announce-ms", "300", "--sood", "no-tcp-port"});
  pair.local().run([&] {
    auto rt = make_runtime();
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(),
                                   corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    auto listener = upnp::open_discovery_listener_socket(runtime::io_context(*rt), 9003,
                                                         upnp::MulticastMembership{"239.255.90.90", "SOOD"});
    ASSERT_TRUE(listener);
    upnp::start_sood_announce_listener_task(context, std::make_shared<upnp::SoodSocket>(upnp::SoodSocket{std::move(*listener)}));
    // One host announcing a new identity every datagram.
    pair.peer().run([] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.85.0.3", &local.sin_addr);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(9003);
      ::inet_pton(AF_INET, "239.255.90.90", &group.sin_addr);
      for (int i = 0; i < 500; ++i) {
        std::string datagram("SOOD\x02R", 6);
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"name", "Flood"}, {"unique_id", "flood-" + std::to_string(i)}, {"tcp_port", "9000"}}) {
          datagram.push_back(static_cast<char>(name.size()));
          datagram += name;
          datagram.push_back('\0');
          datagram.push_back(static_cast<char>(value.size()));
          datagram += value;
        }
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        if (i % 50 == 0) std::this_thread::sleep_for(20ms);
      }
      ::close(fd);
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(sood_registry(*state).contains("raat-porch") && sood_registry(*state).contains("raat-attic")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    const auto renderers = sood_registry(*state);
    ASSERT_TRUE(renderers.contains("raat-porch"));
    EXPECT_EQ(renderers.at("raat-porch").raat_port, peers[0]->raat_port());
    // An announcement naming no port lists a player that cannot play.
    ASSERT_TRUE(renderers.contains("raat-attic"));
    EXPECT_FALSE(renderers.at("raat-attic").raat_port.has_value());
    EXPECT_FALSE(renderers.at("raat-attic").can_play);
    const auto flooded = std::count_if(renderers.begin(), renderers.end(),
                                       [](const auto& entry) { return entry.second.ip == "10.85.0.3"; });
    EXPECT_LE(flooded, 1);
    rt->shutdown();
  });
}

TEST(RaatClient, get_info_survives_misbehaving_endpoints_within_its_limits) {
  testing::NetnsSandbox sandbox("raat", {"10.81.0.2/24", "10.81.0.3/24", "10.81.0.4/24", "10.81.0.5/24",
                                         "10.81.0.6/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  Peers peers;
  start_peer(sandbox, peers, {"--bind", "10.81.0.2", "--name", "Good", "--raat", "interleave", "--raat", "wrong-ids"});
  start_peer(sandbox, peers, {"--bind", "10.81.0.3", "--raat", "frame-len-11"});
  start_peer(sandbox, peers, {"--bind", "10.81.0.4", "--raat", "frame-len-65537"});
  start_peer(sandbox, peers, {"--bind", "10.81.0.5", "--raat", "hang"});
  sandbox.run([&] {
    auto rt = make_runtime();
    using Info = std::optional<nlohmann::json>;
    using namespace asio::experimental::awaitable_operators;
    const auto signing = std::make_shared<raat_code_signing::CodeSigningRecords>();
    const auto started = std::chrono::steady_clock::now();
    const auto [good, short_frame, long_frame, hung, closed] =
        run_task<std::tuple<Info, Info, Info, Info, Info>>(*rt, [&]() -> asio::awaitable<std::tuple<Info, Info, Info, Info, Info>> {
          co_return co_await (raat::get_device_info(signing, "10.81.0.2", peers[0]->raat_port()) &&
                              raat::get_device_info(signing, "10.81.0.3", peers[1]->raat_port()) &&
                              raat::get_device_info(signing, "10.81.0.4", peers[2]->raat_port()) &&
                              raat::get_device_info(signing, "10.81.0.5", peers[3]->raat_port()) &&
                              raat::get_device_info(signing, "10.81.0.6", 9));
        });
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)["info"]["display_name"], "Good");
    EXPECT_FALSE(short_frame);
    EXPECT_FALSE(long_frame);
    EXPECT_FALSE(hung);
    EXPECT_FALSE(closed);
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 4500ms);
    rt->shutdown();
  });
}

TEST(RaatClient, volume_is_set_and_read_per_endpoint_behaviour) {
  testing::NetnsSandbox sandbox("raatvol", {"10.86.0.2/24", "10.86.0.3/24", "10.86.0.4/24", "10.86.0.5/24",
                                            "10.86.0.6/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  const auto signing = std::make_shared<raat_code_signing::CodeSigningRecords>();
  Peers peers;
  start_peer(sandbox, peers, {"--bind", "10.86.0.2", "--volume", "30"});
  start_peer(sandbox, peers, {"--bind", "10.86.0.3", "--raat", "script-error"});
  start_peer(sandbox, peers, {"--bind", "10.86.0.4", "--raat", "invalid-signature"});
  start_peer(sandbox, peers, {"--bind", "10.86.0.5", "--raat", "close-after-load-script"});
  sandbox.run([&] {
    EXPECT_EQ(raat::get_volume_blocking(signing, "10.86.0.2", peers[0]->raat_port()).value(), 30);
    EXPECT_TRUE(raat::set_volume_blocking(signing, "10.86.0.2", peers[0]->raat_port(), 150).ok());
    EXPECT_EQ(raat::get_volume_blocking(signing, "10.86.0.2", peers[0]->raat_port()).value(), 100);

    EXPECT_TRUE(raat::set_volume_blocking(signing, "10.86.0.3", peers[1]->raat_port(), 20).ok());
    const auto fallback = peers[1]->events("volume_set");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["via"], "update_volume");
    EXPECT_EQ(fallback[0]["value"], 20);

    const auto refused = raat::set_volume_blocking(signing, "10.86.0.4", peers[2]->raat_port(), 20);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "InvalidCodeSignature");
    EXPECT_FALSE(raat::get_volume_blocking(signing, "10.86.0.4", peers[2]->raat_port()).ok());

    // Only the refusing host is remembered as fixed-volume.
    EXPECT_EQ(*signing->invalid_sig_hosts.lock(), std::vector<std::string>{"10.86.0.4"});

    EXPECT_TRUE(raat::set_volume_blocking(signing, "10.86.0.5", peers[3]->raat_port(), 40).ok());
    EXPECT_TRUE(peers[3]->events("volume_set").empty());

    // Nobody listens at .6: refused at once, no script tried further.
    const auto absent = raat::get_volume_blocking(signing, "10.86.0.6", 9);
    ASSERT_FALSE(absent.ok());
    EXPECT_NE(absent.error().message.find("RAAT connect failed"), std::string::npos) << absent.error().message;
  });
}

TEST(RaatClient, port_discovery_takes_the_port_only_from_the_host_asked) {
  testing::NetnsSandbox sandbox("raatport", {"10.87.0.2/24", "10.87.0.3/24", "10.87.0.4/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  Peers peers;
  start_peer(sandbox, peers, {"--bind", "10.87.0.2"});
  // Asked at .3, answers from .4 with its own port.
  start_peer(sandbox, peers, {"--bind", "10.87.0.3", "--sood", "other-source=10.87.0.4"});
  sandbox.run([&] {
    const auto signing = std::make_shared<raat_code_signing::CodeSigningRecords>();
    EXPECT_EQ(raat::discover_raat_port_blocking(signing, "10.87.0.2"), peers[0]->raat_port());
    // Neither SOOD (wrong sender) nor the known TCP ports give anything.
    EXPECT_FALSE(raat::discover_raat_port_blocking(signing, "10.87.0.3").has_value());
  });
}

}  // namespace
}  // namespace corvane
