#include "discovery/keepalive.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::keepalive {
namespace {

using namespace std::chrono_literals;
using testing::TinyHttpServer;

TEST(UnicastRescue, dead_reports_hold_once_then_evict_until_cleared) {
  UnicastRescueTally tally;
  const std::string key = "rescue-test-key";
  using Answer = std::pair<RescueDecision, std::uint8_t>;
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", true), (Answer{kHold, 1}));
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", true), (Answer{kEvict, 2}));
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", true), (Answer{kEvict, 3}));
  tally.clear_unicast_rescue(key);
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", true), (Answer{kHold, 1}));
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", false).first, kAlive);
  EXPECT_EQ(tally.apply_unicast_rescue_decision(key, "Den", "10.0.0.2", true), (Answer{kHold, 1}));

  const std::string long_dead = "rescue-test-255";
  std::uint8_t count = 0;
  for (int i = 0; i < 300; ++i) count = tally.apply_unicast_rescue_decision(long_dead, "X", "10.0.0.3", true).second;
  EXPECT_EQ(count, 255);
}

TEST(LivenessProbes, location_probe_accepts_refusals_and_rejects_errors) {
  TinyHttpServer server([](const std::string& path) -> std::optional<std::string> {
    const int status = std::stoi(path.substr(1));
    return TinyHttpServer::answer(status, "Status", "body");
  });
  for (int status : {200, 204, 401, 403}) {
    EXPECT_TRUE(probe_upnp_location(server.base() + "/" + std::to_string(status))) << status;
  }
  for (int status : {404, 500, 301}) {
    EXPECT_FALSE(probe_upnp_location(server.base() + "/" + std::to_string(status))) << status;
  }
  const int before = server.requests();
  EXPECT_FALSE(probe_upnp_location("   "));
  EXPECT_EQ(server.requests(), before);
}

// Port 80 and 9003 are fixed by the protocol, so these run in a namespace of their own.
TEST(LivenessProbes, ping_and_sood_confirm_in_a_namespace) {
  corvane::testing::NetnsSandbox sandbox("keepalive", {"10.77.0.1/24", "10.77.0.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    {
      TinyHttpServer failing([](const std::string&) { return TinyHttpServer::answer(500, "Oops", ""); }, "10.77.0.1",
                             80);
      ASSERT_TRUE(failing.listening());
      EXPECT_TRUE(ping_http("10.77.0.1"));
    }
    {
      TinyHttpServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                            "10.77.0.1", 80);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(ping_http("10.77.0.1"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    }
    EXPECT_FALSE(ping_http("10.77.0.1"));  // nothing listening

    const std::vector<std::uint8_t> query = {'S', 'O', 'O', 'D', 2, 'Q'};
    EXPECT_FALSE(sood_confirm("not-an-address", query));

    // A device at .1 that answers with `reply` bytes, from its own address or from .2.
    auto device = [&](std::size_t reply, const char* answer_from) {
      const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(kSoodPort);
      ::inet_pton(AF_INET, "10.77.0.1", &local.sin_addr);
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
      std::thread responder([=] {
        pollfd wait{listener, POLLIN, 0};
        if (::poll(&wait, 1, 4000) > 0) {
          char buffer[64];
          sockaddr_in from{};
          socklen_t size = sizeof from;
          ::recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
          const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in source{};
          source.sin_family = AF_INET;
          ::inet_pton(AF_INET, answer_from, &source.sin_addr);
          ::bind(sender, reinterpret_cast<sockaddr*>(&source), sizeof source);
          const std::string bytes(reply, 'x');
          ::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
          ::close(sender);
        }
      });
      const bool alive = sood_confirm("10.77.0.1", query);
      responder.join();
      ::close(listener);
      return alive;
    };
    EXPECT_TRUE(device(7, "10.77.0.1"));
    EXPECT_FALSE(device(6, "10.77.0.1"));
    EXPECT_FALSE(device(64, "10.77.0.2"));  // another host answering for the device
  });
}

}  // namespace
}  // namespace corvane::keepalive
