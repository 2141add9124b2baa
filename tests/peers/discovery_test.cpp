// Discovery end to end inside a network namespace: fake renderers answer M-SEARCH and
// announce themselves with NOTIFY, the real start-up runs its cycles against them, and the
// registry must hold each renderer once, drop one that says byebye, and not grow for hostile
// announcements.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "common/runtime.hpp"
#include "ipc/events.hpp"
#include "fake_renderer_process.hpp"
#include "model/renderer.hpp"
#include "support/netns_sandbox.hpp"
#include "discovery/discovery_cycle.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "discovery/discovery_listener.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::map<std::string, renderer::Renderer> registry(app_state_lock::AppStateLock& state) {
  std::map<std::string, renderer::Renderer> copy;
  auto locked = state.lock();
  for (const auto& [id, r] : locked.value()->renderers) copy.emplace(id, r);
  return copy;
}

std::set<std::string> names_in(const std::map<std::string, renderer::Renderer>& renderers) {
  std::set<std::string> names;
  for (const auto& [id, r] : renderers) names.insert(r.name);
  return names;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// Sends an ssdp:alive NOTIFY for a MediaRenderer from `from` with the given LOCATION, the
// way a peer on the LAN could.
void announce_from(const std::string& from, const std::string& location) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  in_addr interface_address = local.sin_addr;
  ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof(interface_address));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string datagram =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
      "NTS: ssdp:alive\r\nUSN: uuid:hostile::urn:schemas-upnp-org:device:MediaRenderer:1\r\nLOCATION: " +
      location + "\r\n\r\n";
  ::sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
  ::close(socket);
}

// An HTTP server whose description never ends: a status line, then bytes until the client
// gives up.
class EndlessDescriptionServer {
 public:
  explicit EndlessDescriptionServer(const std::string& address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t size = sizeof(local);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessDescriptionServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ++connections_;
      std::thread([this, client] {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>";
        ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(16384, 'x');
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
          if (::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(client);
      }).detach();
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Hears the SOOD scans discovery starts after its cycles and the renderers it hands a
// volume monitor.
class RecordingDiscoveryListener : public upnp::NoDiscoveryListener {
 public:
  void start_sood_subnet_scan(const upnp::DiscoveryContext&, std::shared_ptr<upnp::SoodSocket>) override {
    ++scans_;
  }
  void start_renderer_volume_monitor(const std::shared_ptr<events::CorvaneEventEmitter>&,
                                     const std::shared_ptr<app_state_lock::AppStateLock>&,
                                     const renderer::Renderer& renderer) override {
    std::lock_guard lock(mutex_);
    monitored_.insert(renderer.name);
  }

  int scans() const { return scans_; }
  std::set<std::string> monitored() const {
    std::lock_guard lock(mutex_);
    return monitored_;
  }

 private:
  std::atomic<int> scans_{0};
  mutable std::mutex mutex_;
  std::set<std::string> monitored_;  // guarded by mutex_
};

TEST(Discovery, registers_each_renderer_once_drops_on_byebye_and_ignores_hostile_locations) {
  testing::NetnsSandbox sandbox("disc", {"10.77.0.1/24", "10.77.0.2/24", "10.77.0.3/24", "10.77.0.4/24",
                                         "10.77.0.5/24", "10.77.0.6/24", "10.77.0.7/24",
                                         "10.99.0.9/32"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    FakeRendererProcess kitchen({"--bind", "10.77.0.2", "--http-port", "49200", "--name", "Kitchen", "--udn",
                                 "disc-kitchen", "--notify-interval", "1"});
    FakeRendererProcess den({"--bind", "10.77.0.3", "--name", "Den", "--udn", "disc-den", "--notify-interval", "1"});
    auto porch = std::make_unique<FakeRendererProcess>(std::vector<std::string>{
        "--bind", "10.77.0.4", "--name", "Porch", "--udn", "disc-porch", "--notify-interval", "1"});
    // Answers from 10.77.0.5 with a LOCATION that is the kitchen's own description.
    FakeRendererProcess echo({"--bind", "10.77.0.5", "--http-port", "49200", "--advertise", "10.77.0.2", "--name",
                              "Echo", "--udn", "disc-echo"});
    ASSERT_FALSE(kitchen.location().empty());
    ASSERT_FALSE(den.location().empty());
    ASSERT_FALSE(porch->location().empty());
    ASSERT_FALSE(echo.location().empty());
    // Reachable, but on no LAN network of this machine (a /32 is none).
    FakeRendererProcess stranger({"--bind", "10.99.0.9", "--no-ssdp", "--name", "Stranger", "--udn",
                                  "disc-stranger"});
    ASSERT_FALSE(stranger.location().empty());
    EndlessDescriptionServer endless("10.77.0.7");

    runtime::Options options;
    options.worker_threads = 2;
    options.name = "disc-test";
    auto rt = std::make_shared<runtime::Runtime>(options);
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    const auto listener = std::make_shared<RecordingDiscoveryListener>();
    upnp::DiscoveryContext context{rt, emitter, state, listener, corvane::testing::renderer_probes_without_raat(raat_code_signing::records_of(*state)), {}};
    context.timing.burst_delays = {0ms, 300ms};
    context.timing.maintenance_interval = 500ms;
    context.timing.collection_window = 1000ms;
    upnp::discovery_loop(context);

    // Hostile announcements while the cycles run: a renderer outside every LAN network, and
    // a description that never ends.
    std::thread hostile([&endless, stranger_location = stranger.location()] {
      for (int i = 0; i < 6; ++i) {
        announce_from("10.77.0.6", stranger_location);
        announce_from("10.77.0.7", "http://10.77.0.7:" + std::to_string(endless.port()) + "/description.xml");
        std::this_thread::sleep_for(500ms);
      }
    });
    const std::set<std::string> three{"Kitchen", "Den", "Porch"};
    const bool all_found = wait_until([&] { return names_in(registry(*state)) == three; }, 20s);
    hostile.join();
    ASSERT_TRUE(all_found) << "registered: " << registry(*state).size();

    // Several more cycles of repeated answers and announcements change nothing.
    std::this_thread::sleep_for(4s);
    auto renderers = registry(*state);
    EXPECT_EQ(renderers.size(), 3u);
    EXPECT_EQ(names_in(renderers), three);
    const auto kitchen_record = std::find_if(renderers.begin(), renderers.end(),
                                             [](const auto& entry) { return entry.second.name == "Kitchen"; });
    ASSERT_NE(kitchen_record, renderers.end());
    EXPECT_NE(kitchen_record->first.find("disc-kitchen"), std::string::npos) << kitchen_record->first;
    EXPECT_EQ(kitchen_record->second.ip, "10.77.0.2");
    EXPECT_EQ(kitchen_record->second.location, kitchen.location());
    // The endless description was asked for and given up on.
    EXPECT_GE(endless.connections(), 1);

    std::uint64_t counted_new = 0;
    int status_events = 0;
    int list_events = 0;
    for (const auto& event : emitter->events()) {
      const auto payload = nlohmann::json::parse(event.payload_json);
      if (event.name == "discovery-status") {
        ++status_events;
        EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"elapsed_ms", "phase", "renderers", "ssdp_locations",
                                                              "ssdp_new", "total_renderers"}));
        EXPECT_EQ(payload["phase"], "ssdp_complete");
        EXPECT_EQ(payload["renderers"].size(), payload["total_renderers"].get<std::size_t>());
        counted_new += payload["ssdp_new"].get<std::uint64_t>();
      } else if (event.name == "renderers-updated") {
        ++list_events;
        ASSERT_TRUE(payload.is_array());
        for (const auto& entry : payload) {
          const auto& id = entry.at("id").get_ref<const std::string&>();
          ASSERT_TRUE(renderers.contains(id)) << id;
          EXPECT_EQ(keys_of(entry), keys_of(nlohmann::json::parse(renderer::to_json(renderers.at(id)).dump())));
        }
      }
    }
    EXPECT_GE(status_events, 4);
    EXPECT_EQ(counted_new, 3u);
    EXPECT_GE(list_events, 3);
    // The follow-ups go to the listener this discovery was started with.
    EXPECT_EQ(listener->monitored(), three);
    EXPECT_GE(listener->scans(), 2);

    // Stopping sends byebye: the porch leaves the registry without waiting for a cycle.
    porch.reset();
    EXPECT_TRUE(wait_until([&] { return registry(*state).size() == 2; }, 5s));
    EXPECT_EQ(names_in(registry(*state)), (std::set<std::string>{"Kitchen", "Den"}));
    rt->shutdown();
  });
}

}  // namespace
}  // namespace corvane
