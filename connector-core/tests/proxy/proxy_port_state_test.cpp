// The port facts of a program's proxy: the once-per-program mismatch beacon, the readiness
// wait, the start on demand of a play request and the bound port each program keeps.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/proxy_log.hpp"
#include "net/lan_address.hpp"
#include "proxy/listener.hpp"
#include "state/app_state_lock.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/netns_sandbox.hpp"
#include "support/proxy_test_support.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;
using app_state_lock::AppStateLock;

struct PortBeacon {
  std::string level;
  std::string category;
  std::string message;
  nlohmann::json data;
};

// Every test records the beacons it causes; each state it builds starts with nothing bound.
class ProxyPortState : public ::testing::Test {
 protected:
  void SetUp() override {
    set_beacon_sink([this](std::string_view level, std::string_view category, std::string_view message,
                           const nlohmann::json& data) {
      std::lock_guard lock(mutex_);
      beacons_.push_back({std::string(level), std::string(category), std::string(message), data});
    });
  }
  void TearDown() override { set_beacon_sink({}); }

  std::vector<PortBeacon> beacons(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::vector<PortBeacon> found;
    for (const PortBeacon& beacon : beacons_) {
      if (beacon.message == message) found.push_back(beacon);
    }
    return found;
  }

  static std::uint16_t state_port(AppStateLock& state) { return (*state.lock())->proxy_port; }
  static void set_state_port(AppStateLock& state, std::uint16_t port) { (*state.lock())->proxy_port = port; }

  std::mutex mutex_;
  std::vector<PortBeacon> beacons_;
};

TEST_F(ProxyPortState, mismatch_warns_every_time_and_beacons_once_per_program) {
  const auto log = discovery_test::watch_text_log();
  AppStateLock state{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  auto& once = runtime_of(state).port_mismatch_beacon;
  beacon_proxy_port_advertised_mismatch(once, 8888, 8889, "app_state_sync");
  beacon_proxy_port_advertised_mismatch(once, 8888, 8889, "app_state_sync");
  beacon_proxy_port_advertised_mismatch(once, 0, 8889, "app_state_sync");
  beacon_proxy_port_advertised_mismatch(once, 8888, 0, "app_state_sync");
  beacon_proxy_port_advertised_mismatch(once, 8889, 8889, "app_state_sync");

  // The state sync meets a second mismatch later in the same program: a line, no beacon.
  set_state_port(state, 8890);
  runtime_of(state).bound_port->set(8891);
  sync_app_state_proxy_port(state);
  EXPECT_EQ(state_port(state), 8891);
  // Another program's first mismatch is beaconed.
  AppStateLock other{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                     corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  set_state_port(other, 8892);
  runtime_of(other).bound_port->set(8891);
  sync_app_state_proxy_port(other);

  EXPECT_EQ(log.lines_with("[Proxy] proxy_port_advertised_mismatch advertised=8888 bound=8889 "
                           "context=app_state_sync").size(),
            2u);
  EXPECT_EQ(log.lines_with("[Proxy] proxy_port_advertised_mismatch advertised=8890 bound=8891 "
                           "context=app_state_sync").size(),
            1u);
  EXPECT_EQ(log.lines_with("proxy_port_advertised_mismatch").size(), 4u);
  const auto sent = beacons("proxy_port_advertised_mismatch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].data["advertised_proxy_port"], 8892);
  EXPECT_EQ(sent[0].level, "warn");
  EXPECT_EQ(sent[0].category, "network");
  EXPECT_EQ(sent[0].data["advertised_proxy_port"], 8888);
  EXPECT_EQ(sent[0].data["bound_proxy_port"], 8889);
  EXPECT_EQ(sent[0].data["context"], "app_state_sync");
  EXPECT_TRUE(sent[0].data["ctx"].is_object());
}

TEST_F(ProxyPortState, readiness_wait_answers_once_bound_and_never_past_its_limit) {
  BoundPort bound;
  bound.set(8889);
  EXPECT_FALSE(await_proxy_ready(bound, 0ms)) << "a zero limit answers false even when bound";
  EXPECT_TRUE(await_proxy_ready(bound, 1s));

  BoundPort unbound;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(await_proxy_ready(unbound, 150ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

  started = std::chrono::steady_clock::now();
  std::thread binder([&unbound] {
    std::this_thread::sleep_for(120ms);
    unbound.set(8890);
  });
  EXPECT_TRUE(await_proxy_ready(unbound, 10s));
  binder.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait ends with the bind, not the limit";
}

TEST_F(ProxyPortState, play_request_takes_the_live_port_then_the_state_port_then_waits_for_a_start) {
  const auto log = discovery_test::watch_text_log();
  AppStateLock state{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};

  runtime_of(state).bound_port->set(8889);
  set_state_port(state, 8888);
  EXPECT_EQ(ensure_proxy_ready_for_playback(state, 1s).value(), 8889);
  EXPECT_EQ(log.lines_with("[Proxy] AppState proxy_port 8888 stale — using live bound port 8889").size(), 1u);

  AppStateLock unbound{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                       corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  set_state_port(unbound, 8888);
  EXPECT_EQ(ensure_proxy_ready_for_playback(unbound, 1s).value(), 8888);

  // Nothing known yet: a start elsewhere that binds within the limit is waited for.
  set_state_port(unbound, 0);
  std::thread binder([&unbound] {
    std::this_thread::sleep_for(100ms);
    runtime_of(unbound).bound_port->set(8892);
  });
  EXPECT_EQ(ensure_proxy_ready_for_playback(unbound, 10s).value(), 8892);
  binder.join();
  EXPECT_TRUE(log.lines_with("starting stream proxy").empty());

  AppStateLock poisoned{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  std::thread([&] {
    try {
      auto guard = poisoned.lock();
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  const auto refused = ensure_proxy_ready_for_playback(poisoned, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "poisoned lock: another task failed inside");
}

// Listens on `port` of all interfaces, so the proxy cannot bind it.
int occupy_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The proxy binds all interfaces on its fixed port range, so this runs in a namespace of its own.
TEST_F(ProxyPortState, play_request_with_nothing_bound_starts_the_proxy_itself) {
  corvane::testing::NetnsSandbox sandbox("proxy-start", {"10.77.0.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
  const auto log = discovery_test::watch_text_log();
  sandbox.run([&] {
    AppStateLock state{state::AppStateInner(), corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};

    // Every port of the range taken: the start binds nothing and the request times out.
    std::vector<int> taken;
    for (std::uint16_t port = kCanonicalPort; port <= kLastPort; ++port) taken.push_back(occupy_port(port));
    for (int fd : taken) ASSERT_GE(fd, 0);
    const auto refused = ensure_proxy_ready_for_playback(state, 100ms);
    for (int fd : taken) ::close(fd);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Proxy not started — timed out waiting for HTTPS stream proxy after boot");
    const auto not_started = beacons("proxy listener not started");
    ASSERT_EQ(not_started.size(), 1u);
    EXPECT_TRUE(not_started[0].data["reason"].get<std::string>().starts_with("failed to bind any port 8888-8900: "))
        << not_started[0].data.dump();
    EXPECT_EQ(runtime_of(state).bound_port->get(), 0);
    EXPECT_EQ(state_port(state), 0);

    // The range free again: the request starts the proxy on the canonical port and keeps it.
    const auto started = ensure_proxy_ready_for_playback(state, 100ms);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(*started, kCanonicalPort);
    EXPECT_EQ(runtime_of(state).bound_port->get(), kCanonicalPort);
    EXPECT_EQ(state_port(state), kCanonicalPort);
    EXPECT_EQ(beacons("proxy listener started").size(), 1u);
    EXPECT_TRUE(testing::get(kCanonicalPort, "/health").ends_with("\r\n\r\nok"));
  });
  EXPECT_EQ(log.lines_with("[Proxy] playback requested HTTPS proxy — starting stream proxy").size(), 2u);
}

// Whether something accepts TCP connections on the loopback port.
bool accepts_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A start the instance guard refuses binds nothing: its reason goes to the log behind the
// split-brain prefix, to its own beacon and to the not-started beacon.
TEST_F(ProxyPortState, a_refused_start_binds_nothing_and_says_why_twice) {
  const auto log = discovery_test::watch_text_log();
  AppStateLock state{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                     corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts()};
  ProxyProviders providers;
  providers.plan_startup = [] { return std::optional<std::string>("another instance owns the proxy (pid 4242)"); };
  ListenerOptions options;
  options.first_port = 0;
  options.last_port = 0;
  EXPECT_EQ(start_proxy(runtime_of(state), (*state.lock())->proxy_sessions, std::vector<std::uint8_t>(32, 5),
                        std::make_shared<TunnelUrlHolder>(), std::move(providers), false, options),
            0);
  EXPECT_EQ(runtime_of(state).bound_port->get(), 0);
  EXPECT_EQ(log.lines_with("[Proxy] SPLIT-BRAIN REFUSED: another instance owns the proxy (pid 4242)").size(), 1u);
  const auto refused = beacons("split_brain_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, "error");
  EXPECT_EQ(refused[0].data["detail"], "another instance owns the proxy (pid 4242)");
  const auto not_started = beacons("proxy listener not started");
  ASSERT_EQ(not_started.size(), 1u);
  EXPECT_EQ(not_started[0].data["reason"], "another instance owns the proxy (pid 4242)");
  EXPECT_EQ(not_started[0].data["listening"], false);
}

// A play on a state whose runtime never started the proxy starts it with no providers, not with
// another state's; each state keeps its own bound port; and each state's listeners close with it.
TEST_F(ProxyPortState, listeners_and_their_start_inputs_belong_to_the_state_that_started_them) {
  corvane::testing::NetnsSandbox sandbox("proxy-owner", {"10.77.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
  sandbox.run([&] {
    std::uint16_t first_port = 0;
    {
      AppStateLock first{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                         corvane::playback::playback_without_parts(),
                         corvane::transport::transport_without_parts()};
      ProxyProviders providers;
      providers.instance_identity = [] { return nlohmann::json{{"who", "first"}}; };
      ListenerOptions options;
      options.first_port = 0;
      options.last_port = 0;
      first_port = start_proxy(runtime_of(first), (*first.lock())->proxy_sessions, std::vector<std::uint8_t>(32, 5),
                               std::make_shared<TunnelUrlHolder>(), std::move(providers), false, options);
      ASSERT_NE(first_port, 0);
      EXPECT_NE(testing::get(first_port, "/instance").find("first"), std::string::npos);
      EXPECT_EQ(advertised_stream_proxy_port(first), first_port);
      AppStateLock other{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                         corvane::playback::playback_without_parts(),
                         corvane::transport::transport_without_parts()};
      set_state_port(other, 8895);
      EXPECT_EQ(advertised_stream_proxy_port(other), 8895) << "another program told the first one's port";
      EXPECT_EQ(state_port(other), 8895);
    }
    EXPECT_FALSE(accepts_on(first_port)) << "the listener outlived the state that started it";

    AppStateLock second{state::AppStateInner(), corvane::registry::registry_without_listeners(),
                        corvane::playback::playback_without_parts(),
                        corvane::transport::transport_without_parts()};
    const auto started = ensure_proxy_ready_for_playback(second, 100ms);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(*started, kCanonicalPort) << "the second state's start took the first one's options";
    EXPECT_EQ(testing::get(kCanonicalPort, "/instance").find("first"), std::string::npos);
  });
}

}  // namespace
}  // namespace corvane::proxy
