// The service's tunnel against the fake quick-tunnel client and the fake cloud: each URL is
// registered, and shutdown unregisters the peer record (bounded) before it stops the client.

#include "service_tunnel.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "peers/fake_cloud_process.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::service_run {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

class ServiceTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-service-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::copy_file(FAKE_TUNNEL_BINARY, root_ / "cloudflared");
    std::filesystem::permissions(root_ / "cloudflared", std::filesystem::perms::owner_all);
    std::ofstream(root_ / "machine_id") << "svc-0a1b2c3d";
    cloud_.emplace(std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--alternate-api",
                                            "127.0.0.4", "--apikey", "anon-key-for-tests"});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
    trust_.emplace(cloud_->ca_file());
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    ::setenv("CORVANE_API_ORIGIN", cloud_->origin("api").c_str(), 1);
    ::setenv("CORVANE_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("FAKE_TUNNEL_DOMAIN", "tunnel.test", 1);
  }
  void TearDown() override {
    for (const char* name : {"CORVANE_SUPPORT_DIR", "CORVANE_API_ORIGIN", "CORVANE_TUNNEL_DOMAIN", "FAKE_TUNNEL_DOMAIN"}) {
      ::unsetenv(name);
    }
    trust_.reset();
    cloud_.reset();
    std::filesystem::remove_all(root_);
  }

  std::vector<nlohmann::json> records(const std::string& route) const {
    std::vector<nlohmann::json> found;
    for (auto& event : cloud_->events("machine_record")) {
      if (event.value("route", "") == route) found.push_back(event);
    }
    return found;
  }

  std::filesystem::path root_;
  std::optional<FakeCloudProcess> cloud_;
  std::optional<testing::TrustedCa> trust_;
};

TEST_F(ServiceTunnelTest, RegistersEachUrlAndOnShutdownUnregistersThenStopsTheClient) {
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ServiceTunnel tunnel;
  tunnel.start(8899, cell);
  ASSERT_TRUE(eventually([&] { return cell->lock()->has_value(); }));
  const std::string url = **cell->lock();
  ASSERT_TRUE(eventually([&] { return records("tunnel-register").size() == 1 && records("peer-register").size() == 1; }));
  EXPECT_EQ(records("tunnel-register")[0]["body"]["tunnel_url"], url);
  const pid_t client = tunnel.supervisor().client_pid().value();

  tunnel.shut_down(std::string("live-token"));

  const auto unregister = records("peer-unregister");
  ASSERT_EQ(unregister.size(), 1u);
  EXPECT_EQ(unregister[0]["method"], "DELETE");
  EXPECT_EQ(unregister[0]["body"].dump(), R"({"machine_id":"svc-0a1b2c3d"})");
  EXPECT_EQ(unregister[0]["token_fp"], hash::token_fingerprint("live-token"));
  EXPECT_TRUE(::kill(client, 0) != 0 && errno == ESRCH);
}

TEST_F(ServiceTunnelTest, AStalledUnregisterHoldsTheExitThreeSecondsAtMost) {
  auto cell = std::make_shared<proxy::TunnelUrlHolder>();
  ServiceTunnel tunnel;
  tunnel.start(8899, cell);
  ASSERT_TRUE(eventually([&] { return tunnel.supervisor().client_pid().has_value(); }));
  const pid_t client = *tunnel.supervisor().client_pid();
  ASSERT_TRUE(cloud_->queue_fault("stall", "peer-unregister"));

  const auto before = std::chrono::steady_clock::now();
  tunnel.shut_down(std::nullopt);

  EXPECT_LT(std::chrono::steady_clock::now() - before, 4500ms);
  EXPECT_TRUE(::kill(client, 0) != 0 && errno == ESRCH);
}

TEST_F(ServiceTunnelTest, NoProxyPortMeansNoTunnel) {
  ServiceTunnel tunnel;
  tunnel.start(0, std::make_shared<proxy::TunnelUrlHolder>());
  EXPECT_FALSE(tunnel.supervisor().is_running());
}

}  // namespace
}  // namespace corvane::service_run
