// The app's subscriber to the service's events: owned, and gone promptly with its owner
// whether it is parked on a quiet connection or waiting to reconnect.

#include "service_subscription.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "service_control/daemon.hpp"

namespace corvane::app::service_subscription {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServiceSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-subscription-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A service that takes the subscription and then says nothing.
  fs::UniqueFd listen_as_quiet_service() {
    const std::string path = daemon::socket_path().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  }

  std::filesystem::path root_;
};

TEST_F(ServiceSubscriptionTest, the_owner_going_ends_a_read_parked_on_a_quiet_service) {
  fs::UniqueFd listener = listen_as_quiet_service();
  auto subscription = std::make_unique<ServiceSubscription>();
  fs::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());
  char request[64] = {};
  ASSERT_GT(::recv(peer.get(), request, sizeof(request) - 1, 0), 0);
  EXPECT_STREQ(request, "subscribe_events\n");

  const auto started = Clock::now();
  subscription.reset();
  EXPECT_LT(Clock::now() - started, 2s);
  char rest;
  EXPECT_EQ(::recv(peer.get(), &rest, 1, 0), 0) << "the subscriber's end stays open";
}

TEST_F(ServiceSubscriptionTest, the_owner_going_ends_the_wait_to_reconnect) {
  // No service at all: the subscriber sits in its pause between attempts.
  auto subscription = std::make_unique<ServiceSubscription>();
  std::this_thread::sleep_for(50ms);
  const auto started = Clock::now();
  subscription.reset();
  EXPECT_LT(Clock::now() - started, 500ms);
}

}  // namespace
}  // namespace corvane::app::service_subscription
