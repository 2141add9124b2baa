// The application's own tunnel as the remote-access commands drive it, against the fake
// quick-tunnel client installed as the extracted `cloudflared` of a private data directory.

#include "app_tunnel.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_state.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

class AppTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-app-tunnel-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::copy_file(FAKE_TUNNEL_BINARY, root_ / "cloudflared");
    std::filesystem::permissions(root_ / "cloudflared", std::filesystem::perms::owner_all);
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
    ::setenv("CORVANE_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("FAKE_TUNNEL_DOMAIN", "tunnel.test", 1);
    ::setenv("FAKE_TUNNEL_STARTS", (root_ / "starts.jsonl").c_str(), 1);
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    set_proxy_port(4100);
  }
  void TearDown() override {
    stop_tunnel_in_slot(slot_);
    for (const char* name : {"CORVANE_SUPPORT_DIR", "CORVANE_TUNNEL_DOMAIN", "FAKE_TUNNEL_DOMAIN", "FAKE_TUNNEL_STARTS",
                             "FAKE_TUNNEL_SCRIPT"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove_all(root_);
  }

  void set_proxy_port(std::uint16_t port) {
    auto locked = state_->lock();
    (*locked)->proxy_port = port;
  }
  void use_script(const std::string& behaviour) {
    std::ofstream(root_ / "script") << behaviour << "\n";
    ::setenv("FAKE_TUNNEL_SCRIPT", (root_ / "script").c_str(), 1);
  }
  std::size_t starts() const {
    std::ifstream in(root_ / "starts.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  std::optional<pid_t> client_pid() {
    auto held = slot_.lock();
    auto tunnel = std::dynamic_pointer_cast<AppTunnel>(*held);
    return tunnel ? tunnel->supervisor().client_pid() : std::nullopt;
  }

  std::filesystem::path root_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  TunnelChildSlot slot_;
};

TEST_F(AppTunnelTest, EnablingPublishesTheUrlAndDisablingLeavesNoClient) {
  ASSERT_TRUE(enable_in_app_tunnel(*state_, slot_));
  ASSERT_TRUE(eventually([&] { return in_app_tunnel_url(*state_).value().has_value(); }));
  EXPECT_TRUE(in_app_tunnel_url(*state_).value()->ends_with(".tunnel.test"));
  const pid_t client = client_pid().value();

  ASSERT_TRUE(disable_in_app_tunnel(*state_, slot_));

  EXPECT_TRUE(::kill(client, 0) != 0 && errno == ESRCH) << "the client no longer publishes the proxy";
  EXPECT_FALSE(in_app_tunnel_url(*state_).value().has_value());
  EXPECT_EQ(starts(), 1u);
}

TEST_F(AppTunnelTest, EnablingStartsNothingWithoutAPortWithAUrlOrWhileAUrlIsPending) {
  set_proxy_port(0);
  ASSERT_TRUE(enable_in_app_tunnel(*state_, slot_));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts(), 0u) << "no proxy port";

  set_proxy_port(4100);
  use_script("never");
  ASSERT_TRUE(enable_in_app_tunnel(*state_, slot_));
  ASSERT_TRUE(eventually([&] { return client_pid().has_value(); }));
  ASSERT_TRUE(enable_in_app_tunnel(*state_, slot_));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), 1u) << "URL pending: the running loop is kept, its client not swept";
  stop_tunnel_in_slot(slot_);

  {
    auto url = app_tunnel_url_cell(*state_)->lock();
    *url = "https://known.tunnel.test";
  }
  ASSERT_TRUE(enable_in_app_tunnel(*state_, slot_));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts(), 1u) << "URL already known";
}

}  // namespace
}  // namespace corvane::app
