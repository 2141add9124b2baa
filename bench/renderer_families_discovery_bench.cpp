// Time from a discovery pass's start until every device of a family is registered, with ten
// devices of each family as fake peers across a veth pair (root needed for the namespaces):
// the SOOD subnet scan (group and unicast sweep of the /24, 3 s answer window, naming by
// get_info), the BluOS sweep (1/4/9 s bursts over the /24), and adding ten renderers by
// address. The renderers registered are reported as a counter; wall time in milliseconds.
// On a far subnet (routed through the other side, where multicast does not reach), the whole
// discovery loop: UPnP renderers and KEF speakers whose addresses are pinned, and endpoints
// that only mDNS names.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio_runtime.hpp"
#include "common/runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "../tests/support/renderer_probes_without_raat.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/mdns_browser_task.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "ipc/events.hpp"
#include "peer_process.hpp"
#include "renderers/bluos/bluos_discovery.hpp"
#include "net/lan_address.hpp"
#include "renderers/raat/sood_scan_asio.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"
#include "renderers/upnp/manual_add.hpp"
#include "state/app_state_lock.hpp"
#include "state/device_files.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

constexpr int kDevices = 10;

class Peer : public PeerProcess {
 public:
  Peer(const char* binary, std::vector<std::string> arguments, const std::string& netns) : PeerProcess("bench-peer") {
    arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", netns, binary});
    start(std::move(arguments));
  }
};

std::size_t registered(app_state_lock::AppStateLock& state) { return state.lock().value()->renderers.size(); }

std::vector<std::string> peer_addresses(const std::string& prefix, int first) {
  std::vector<std::string> addresses;
  for (int i = 0; i < kDevices; ++i) addresses.push_back(prefix + std::to_string(first + i));
  return addresses;
}

std::vector<std::string> with_mask(std::vector<std::string> addresses) {
  for (auto& address : addresses) address += "/24";
  return addresses;
}

std::shared_ptr<runtime::Runtime> bench_runtime() {
  runtime::Options options;
  options.worker_threads = 2;
  options.blocking_threads = 4;
  options.name = "families-bench";
  return std::make_shared<runtime::Runtime>(options);
}

void sood_scan_to_all_found(benchmark::State& bench) {
  const auto endpoints = peer_addresses("10.93.0.", 10);
  auto peer_side = with_mask(endpoints);
  peer_side.insert(peer_side.begin(), "10.93.0.254/24");
  testing::NetnsPair pair("famsood", {"10.93.0.1/24"}, peer_side);
  if (!pair.available()) return bench.SkipWithError("network namespaces need root");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kDevices; ++i) {
    peers.push_back(std::make_unique<Peer>(FAKE_SOOD_ENDPOINT_BINARY,
                                           std::vector<std::string>{"--bind", endpoints[i], "--name",
                                                                    "Endpoint " + std::to_string(i), "--unique-id",
                                                                    "endpoint-" + std::to_string(i)},
                                           pair.peer().name()));
    if (peers.back()->ready_field("raat_port").empty()) return bench.SkipWithError("fake endpoint did not start");
  }
  std::size_t found = 0;
  for (auto _ : bench) {
    pair.local().run([&] {
      auto rt = bench_runtime();
      // No pinned addresses: the state's per-device folder is one that does not exist.
      auto state = std::make_shared<app_state_lock::AppStateLock>(
          state::AppStateInner{}, corvane::registry::registry_without_listeners(),
          corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
          std::filesystem::temp_directory_path() / ("corvane-families-bench-" + std::to_string(::getpid())) / ".corvane");
      auto emitter = std::make_shared<events::RecordingEventEmitter>();
      upnp::DiscoveryContext context{rt, emitter, state, upnp::no_discovery_listener(), corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
      auto& io = runtime::io_context(*rt);
      auto scan_socket = upnp::open_sood_scan_socket(io, *network_interfaces::Ipv4Address::parse("10.93.0.1"));
      if (!scan_socket) return;
      auto persistent = std::make_shared<upnp::SoodSocket>(upnp::SoodSocket{std::move(*scan_socket)});
      std::promise<void> done;
      runtime::spawn(*rt, "bench", [&]() -> asio::awaitable<void> {
        co_await upnp::sood_subnet_scan(context, persistent);
        done.set_value();
      });
      done.get_future().wait();
      found = registered(*state);
      rt->shutdown();
    });
  }
  bench.counters["registered"] = static_cast<double>(found);
}
BENCHMARK(sood_scan_to_all_found)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void bluos_sweep_to_all_found(benchmark::State& bench) {
  const auto players = peer_addresses("10.94.0.", 10);
  auto peer_side = with_mask(players);
  peer_side.insert(peer_side.begin(), "10.94.0.254/24");
  testing::NetnsPair pair("fambs", {"10.94.0.1/24"}, peer_side);
  if (!pair.available()) return bench.SkipWithError("network namespaces need root");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kDevices; ++i) {
    peers.push_back(std::make_unique<Peer>(FAKE_BLUOS_PLAYER_BINARY,
                                           std::vector<std::string>{"--bind", players[i], "--name",
                                                                    "Player " + std::to_string(i)},
                                           pair.peer().name()));
    if (peers.back()->ready_field("port").empty()) return bench.SkipWithError("fake player did not start");
  }
  std::size_t found = 0;
  for (auto _ : bench) {
    pair.local().run([&] {
      auto rt = bench_runtime();
      auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
      auto emitter = std::make_shared<events::RecordingEventEmitter>();
      bluesound::probe_new_devices_blocking(*rt, state, emitter, upnp::no_discovery_listener());
      found = registered(*state);
      rt->shutdown();
    });
  }
  bench.counters["registered"] = static_cast<double>(found);
}
BENCHMARK(bluos_sweep_to_all_found)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void manual_add_of_ten_endpoints(benchmark::State& bench) {
  const auto endpoints = peer_addresses("10.95.0.", 10);
  auto addresses = with_mask(endpoints);
  addresses.insert(addresses.begin(), "10.95.0.1/24");
  testing::NetnsSandbox sandbox("famadd", addresses);
  if (!sandbox.available()) return bench.SkipWithError("network namespaces need root");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kDevices; ++i) {
    peers.push_back(std::make_unique<Peer>(FAKE_SOOD_ENDPOINT_BINARY,
                                           std::vector<std::string>{"--bind", endpoints[i], "--name",
                                                                    "Endpoint " + std::to_string(i)},
                                           sandbox.name()));
    if (peers.back()->ready_field("raat_port").empty()) return bench.SkipWithError("fake endpoint did not start");
  }
  const auto pinned = std::filesystem::temp_directory_path() / ("corvane-families-pins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(pinned);
  std::size_t found = 0;
  for (auto _ : bench) {
    sandbox.run([&] {
      auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
      upnp::ManualAddOptions options;
      options.services = corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state));
      options.pinned_directory = pinned;
      for (const auto& address : endpoints) (void)upnp::probe_device_ip(nullptr, state, address, options);
      found = registered(*state);
    });
  }
  std::filesystem::remove_all(pinned);
  bench.counters["registered"] = static_cast<double>(found);
}
BENCHMARK(manual_add_of_ten_endpoints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local side 10.92.0.1; the far hosts 10.92.1.10-19 live on the other side's loopback, so
// only routed unicast reaches them and their multicast never reaches the local side.
struct FarSubnet {
  explicit FarSubnet(const std::vector<std::string>& on_link_peers) : pair("famfar", {"10.92.0.1/24"}, [&] {
    std::vector<std::string> addresses{"10.92.0.254/24"};
    for (const auto& address : on_link_peers) addresses.push_back(address + "/24");
    return addresses;
  }()) {
    ok = pair.available();
    for (const auto& address : far_hosts) {
      ok = ok && std::system(("ip -n " + pair.peer().name() + " addr add " + address + "/24 dev lo").c_str()) == 0;
    }
  }
  const std::vector<std::string> far_hosts = peer_addresses("10.92.1.", 10);
  testing::NetnsPair pair;
  bool ok = false;
};

// Runs the SOOD subnet scan after each cycle, and nothing else above discovery.
class SoodScanListener : public upnp::NoDiscoveryListener {
 public:
  void start_sood_subnet_scan(const upnp::DiscoveryContext& context,
                              std::shared_ptr<upnp::SoodSocket> persistent) override {
    sood_scans_.start(context, std::move(persistent));
  }

 private:
  upnp::SoodScanStarter sood_scans_;
};

// The whole discovery loop until `wanted` renderers are registered (at most 120 s); the
// registered count. `home` holds the pinned file, `with_mdns` adds the mDNS browser.
std::size_t discovery_until_found(const FarSubnet& far, const std::filesystem::path& home, bool with_mdns,
                                  benchmark::State& bench) {
  std::size_t found = 0;
  far.pair.local().run([&] {
    // Only the mDNS case scans for endpoints, with a scan starter of its own run.
    const auto listener = with_mdns ? std::make_shared<SoodScanListener>() : upnp::no_discovery_listener();
    auto rt = bench_runtime();
    auto state = std::make_shared<app_state_lock::AppStateLock>(
        state::AppStateInner{}, corvane::registry::registry_without_listeners(),
        corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts(),
        home / ".corvane");
    const auto start = std::chrono::steady_clock::now();
    if (with_mdns) mdns_browser::start_browser(rt, state);
    upnp::discovery_loop(upnp::DiscoveryContext{rt, std::make_shared<events::RecordingEventEmitter>(), state, listener,
                                                corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}});
    while (registered(*state) < static_cast<std::size_t>(kDevices) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bench.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    found = registered(*state);
    rt->shutdown();
  });
  return found;
}

void far_pinned_renderers_to_all_found(benchmark::State& bench, bool kef) {
  FarSubnet far({});
  if (!far.ok) return bench.SkipWithError("network namespaces need root");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kDevices; ++i) {
    std::vector<std::string> arguments{"--bind", far.far_hosts[i], "--name", "Far " + std::to_string(i), "--udn",
                                       "far-" + std::to_string(i)};
    if (kef) arguments.insert(arguments.end(), {"--kef", "ok"});
    peers.push_back(std::make_unique<Peer>(FAKE_RENDERER_BINARY, arguments, far.pair.peer().name()));
    if (peers.back()->ready_field("location").empty()) return bench.SkipWithError("fake renderer did not start");
  }
  const auto home = std::filesystem::temp_directory_path() / ("corvane-families-far-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".corvane");
  (void)state::save_pinned_ips(home / ".corvane", far.far_hosts);
  std::size_t found = 0;
  for (auto _ : bench) found = discovery_until_found(far, home, false, bench);
  std::filesystem::remove_all(home);
  bench.counters["registered"] = static_cast<double>(found);
}

void far_upnp_pinned_to_all_found(benchmark::State& bench) { far_pinned_renderers_to_all_found(bench, false); }
BENCHMARK(far_upnp_pinned_to_all_found)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void far_kef_pinned_to_all_found(benchmark::State& bench) { far_pinned_renderers_to_all_found(bench, true); }
BENCHMARK(far_kef_pinned_to_all_found)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Ten AirPlay receivers on the link name ten endpoints on the far subnet.
void far_mdns_endpoints_to_all_found(benchmark::State& bench) {
  const auto responders = peer_addresses("10.92.0.", 10);
  FarSubnet far(responders);
  if (!far.ok) return bench.SkipWithError("network namespaces need root");
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kDevices; ++i) {
    const auto index = std::to_string(i);
    peers.push_back(std::make_unique<Peer>(FAKE_MDNS_RESPONDER_BINARY,
                                           std::vector<std::string>{"--bind", responders[i], "--instance",
                                                                    "Room " + index, "--host", "room-" + index +
                                                                    ".local.", "--address", far.far_hosts[i]},
                                           far.pair.peer().name()));
    peers.push_back(std::make_unique<Peer>(FAKE_SOOD_ENDPOINT_BINARY,
                                           std::vector<std::string>{"--bind", far.far_hosts[i], "--name",
                                                                    "Room " + index, "--unique-id", "room-" + index},
                                           far.pair.peer().name()));
    if (peers.back()->ready_field("raat_port").empty()) return bench.SkipWithError("fake endpoint did not start");
  }
  const auto home = std::filesystem::temp_directory_path() / ("corvane-families-mdns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::size_t found = 0;
  for (auto _ : bench) found = discovery_until_found(far, home, true, bench);
  std::filesystem::remove_all(home);
  bench.counters["registered"] = static_cast<double>(found);
}
BENCHMARK(far_mdns_endpoints_to_all_found)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
