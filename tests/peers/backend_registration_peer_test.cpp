// The tunnel and peer registrations and the peer heartbeat against the fake cloud's API host.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "fake_cloud_process.hpp"
#include "remote/backend_registration.hpp"
#include "state/machine_id.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;

class BackendRegistrationPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-registration-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    cloud_.emplace(std::vector<std::string>{"--auth", "127.0.0.2", "--api", "127.0.0.3", "--alternate-api",
                                            "127.0.0.4", "--apikey", "anon-key-for-tests"});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
    trust_.emplace(cloud_->ca_file());
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    ::setenv("CORVANE_API_ORIGIN", cloud_->origin("api").c_str(), 1);
    std::ofstream(root_ / "machine_id") << "host-1a2b3c4d";
  }
  void TearDown() override {
    ::unsetenv("CORVANE_API_ORIGIN");
    ::unsetenv("CORVANE_SUPPORT_DIR");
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

TEST_F(BackendRegistrationPeerTest, RegistrationsSendTheirBodiesInOrderWithTheBearer) {
  const RegistrationRequest with_token{.access_token = "access-1", .limits = {}, .cancellation = nullptr};
  EXPECT_EQ(do_register_peer("https://a.tunnel.test", "host-1a2b3c4d", with_token).value(), 200);
  EXPECT_EQ(do_register_tunnel("https://a.tunnel.test", "host-1a2b3c4d", with_token).value(), 200);
  EXPECT_EQ(do_peer_heartbeat("host-1a2b3c4d", with_token).value(), 200);

  const auto peer = records("peer-register");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0]["body"].dump(),
            nlohmann::ordered_json({{"app_version", kAnnouncedAppVersion},
                                    {"has_local_library", false},
                                    {"machine_id", "host-1a2b3c4d"},
                                    {"machine_name", get_machine_name()},
                                    {"tunnel_url", "https://a.tunnel.test"}})
                .dump());
  EXPECT_EQ(peer[0]["token_fp"], hash::token_fingerprint("access-1"));
  EXPECT_EQ(peer[0]["content_type"], "application/json");
  const auto tunnel = records("tunnel-register");
  ASSERT_EQ(tunnel.size(), 1u);
  EXPECT_EQ(tunnel[0]["body"].dump(), R"({"machine_id":"host-1a2b3c4d","tunnel_url":"https://a.tunnel.test"})");
  const auto heartbeat = records("peer-heartbeat");
  ASSERT_EQ(heartbeat.size(), 1u);
  EXPECT_EQ(heartbeat[0]["body"].dump(), R"({"has_local_library":false,"machine_id":"host-1a2b3c4d"})");
}

TEST_F(BackendRegistrationPeerTest, OutcomesAreTheStatusOrTheErrorAndAStallIsBounded) {
  const RegistrationRequest quick{.access_token = std::nullopt, .limits = {.connect = 2s, .total = 1s},
                                  .cancellation = nullptr};
  for (const char* route : {"tunnel-register", "peer-register", "peer-heartbeat"}) {
    const auto send = [&] {
      const std::string name = route;
      if (name == "tunnel-register") return do_register_tunnel("https://a.tunnel.test", "host-1a2b3c4d", quick);
      if (name == "peer-register") return do_register_peer("https://a.tunnel.test", "host-1a2b3c4d", quick);
      return do_peer_heartbeat("host-1a2b3c4d", quick);
    };
    for (const std::string fault : {"401", "500"}) {
      ASSERT_TRUE(cloud_->queue_fault(fault, route)) << route;
      const auto outcome = send();
      ASSERT_TRUE(outcome) << route;
      EXPECT_EQ(*outcome, std::stoi(fault)) << route;
    }
    ASSERT_TRUE(cloud_->queue_fault("stall", route));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(send()) << route << ": a stalled backend is an error, not an answer";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << route;
    EXPECT_EQ(send().value(), 200) << route << ": a fault takes one request only";
  }
  for (const auto& record : cloud_->events("machine_record")) EXPECT_EQ(record["has_auth"], false);
}

TEST_F(BackendRegistrationPeerTest, AnnouncingAUrlSendsTheTunnelBaseAndThePeerWithTheTokenCopy) {
  std::ofstream(root_ / "auth_token") << "copied-token";
  {
    TunnelRegistrations registrations;
    registrations.announce("https://b.tunnel.test/stream/abc");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cloud_->events("machine_record").size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  const auto tunnel = records("tunnel-register");
  ASSERT_EQ(tunnel.size(), 1u);
  EXPECT_EQ(tunnel[0]["body"]["tunnel_url"], "https://b.tunnel.test");
  EXPECT_EQ(tunnel[0]["token_fp"], hash::token_fingerprint("copied-token"));
  const auto peer = records("peer-register");
  ASSERT_EQ(peer.size(), 1u);
  EXPECT_EQ(peer[0]["body"]["tunnel_url"], "https://b.tunnel.test/stream/abc");
}

}  // namespace
}  // namespace corvane::tunnel
