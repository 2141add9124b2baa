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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "service_control/daemon.hpp"
#include "transport/transport_areas.hpp"

namespace corvane::app::service_subscription {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A main page that records the events it is given.
struct RecordingPage final : transport_events::NoEventRoads {
  bool deliver_to_webview(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex);
    delivered.push_back(std::string(event) + " " + payload_json);
    return true;
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return delivered;
  }
  std::mutex mutex;
  std::vector<std::string> delivered;  // guarded by mutex
};

std::shared_ptr<transport::TransportAreas> transport_with_page(std::shared_ptr<RecordingPage> page) {
  return std::make_shared<transport::TransportAreas>(std::move(page), std::make_shared<transport_tasks::TaskRuntime>());
}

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
  corvane::fs::UniqueFd listen_as_quiet_service() {
    const std::string path = daemon::socket_path().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    corvane::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  }

  std::filesystem::path root_;
};

TEST_F(ServiceSubscriptionTest, the_owner_going_ends_a_read_parked_on_a_quiet_service) {
  corvane::fs::UniqueFd listener = listen_as_quiet_service();
  auto subscription = std::make_unique<ServiceSubscription>(transport_with_page(std::make_shared<RecordingPage>()));
  corvane::fs::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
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
  auto subscription = std::make_unique<ServiceSubscription>(transport_with_page(std::make_shared<RecordingPage>()));
  std::this_thread::sleep_for(50ms);
  const auto started = Clock::now();
  subscription.reset();
  EXPECT_LT(Clock::now() - started, 500ms);
}

TEST_F(ServiceSubscriptionTest, the_services_events_reach_the_page_of_the_transport_side_it_was_given_under_relayable_names_only) {
  corvane::fs::UniqueFd listener = listen_as_quiet_service();
  const auto page = std::make_shared<RecordingPage>();
  ServiceSubscription subscription(transport_with_page(page));
  corvane::fs::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());
  const std::string lines =
      "{\"event\":\"corvane-ipc:answer\",\"payload\":{}}\n"
      "{\"event\":\"transport-state-changed\",\"payload\":{\"state\":\"PLAYING\"}}\n";
  ASSERT_EQ(::send(peer.get(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  for (int i = 0; i < 200 && page->taken().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(page->taken(), std::vector<std::string>{R"(transport-state-changed {"state":"PLAYING"})"});
}

// An event without a payload is given an empty one and a line without an event name is
// skipped; a line that is no JSON ends the connection, and the subscriber comes back.
TEST_F(ServiceSubscriptionTest, a_line_that_is_no_json_ends_the_connection_and_a_missing_payload_is_empty) {
  corvane::fs::UniqueFd listener = listen_as_quiet_service();
  const auto page = std::make_shared<RecordingPage>();
  ServiceSubscription subscription(transport_with_page(page));
  corvane::fs::UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());
  const std::string lines =
      "{\"event\":\"transport-state-changed\"}\n"
      "{\"payload\":1}\n"
      "not json\n"
      "{\"event\":\"transport-state-changed\",\"payload\":{\"after\":true}}\n";
  ASSERT_EQ(::send(peer.get(), lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
  char request[64] = {};
  ASSERT_EQ(::recv(peer.get(), request, 17, MSG_WAITALL), 17);
  char rest;
  EXPECT_EQ(::recv(peer.get(), &rest, 1, 0), 0) << "the subscriber closed the connection";
  EXPECT_EQ(page->taken(), std::vector<std::string>{"transport-state-changed {}"});
  corvane::fs::UniqueFd again(::accept(listener.get(), nullptr, nullptr));
  EXPECT_TRUE(again.valid()) << "the subscriber connects again";
}

}  // namespace
}  // namespace corvane::app::service_subscription
