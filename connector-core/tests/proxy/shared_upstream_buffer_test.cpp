// A group stream's shared download through the proxy's real road: an endless origin on a second
// machine, members reading over real sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include "common/time.hpp"
#include "proxy/listener.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/tokens.hpp"
#include "support/endless_origin.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using proxy_session::ProxySession;

constexpr std::size_t kMiB = 1024 * 1024;
// Longer than any test: a member that leaves is waited for.
constexpr std::chrono::milliseconds kNoIdleEnd = std::chrono::hours(1);
// Only a fault waits this long.
constexpr std::chrono::seconds kAlarm{30};

// A member of the group: its request went out and its answer's head came back.
class Member {
 public:
  // A small receive buffer keeps what the kernel holds for a member that stops reading far
  // below the window.
  Member(std::uint16_t port, const std::string& target, const std::string& extra_headers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char byte = 0;
      if (!receive(&byte, 1)) return;
      head_.push_back(byte);
    }
  }
  ~Member() { hang_up(); }

  const std::string& head() const { return head_; }
  std::uint64_t received() const { return received_; }
  bool closed_by_proxy() const { return closed_by_proxy_; }
  bool body_is_the_stream() const { return body_is_the_stream_; }

  // Reads until `total` body bytes have come, the proxy ends the body or the alarm; checks
  // every byte against the stream's from byte 0.
  void read_until(std::uint64_t total) {
    char buffer[64 * 1024];
    while (received_ < total) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, total - received_));
      const ssize_t count = receive(buffer, want);
      if (count <= 0) return;
      for (ssize_t i = 0; i < count; ++i) {
        if (buffer[i] != EndlessOrigin::byte_at(received_ + static_cast<std::uint64_t>(i))) body_is_the_stream_ = false;
      }
      received_ += static_cast<std::uint64_t>(count);
    }
  }
  void read_to_the_end() { read_until(std::numeric_limits<std::uint64_t>::max()); }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  ssize_t receive(char* into, std::size_t size) {
    pollfd waiting{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kAlarm).count())) <= 0) return -1;
    const ssize_t count = ::recv(fd_, into, size, 0);
    if (count == 0) closed_by_proxy_ = true;
    return count;
  }

  int fd_ = -1;
  std::string head_;
  std::uint64_t received_ = 0;
  bool closed_by_proxy_ = false;
  bool body_is_the_stream_ = true;
};

class SharedUpstreamBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan_.available()) GTEST_SKIP() << "network namespaces need root";
    set_proxy_secret(std::vector<std::uint8_t>(32, 0x3c));
    context_ = std::make_shared<ProxyContext>();
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    origin_.emplace(lan_);
    ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    auto bound = ProxyListener::bind(options, context_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener_ = std::move(*bound);
  }
  void TearDown() override {
    listener_.reset();
    context_.reset();
  }

  // A group session on the endless origin, its download held to `limits`.
  std::string group_session(SharedWindowLimits limits) {
    const std::string id = "group-" + std::to_string(next_id_++);
    buffer_ = std::make_shared<SharedUpstreamBuffer>(origin_->url(), limits);
    auto sessions = context_->sessions->lock();
    (*sessions)[id] = ProxySession::https_network(origin_->url(), "127.0.0.1");
    replace_multizone_buffer(*sessions, id, buffer_);
    return id;
  }
  std::string target(const std::string& id) const {
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    return "/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry);
  }
  std::uint16_t port() const { return listener_->port(); }

  OriginLan lan_;
  std::optional<EndlessOrigin> origin_;
  std::shared_ptr<ProxyContext> context_;
  std::unique_ptr<ProxyListener> listener_;
  SharedBufferHandle buffer_;
  inline static int next_id_ = 1;
};

// Two members read six windows of an endless stream in step: they get every byte from byte 0
// of the one download, which never holds more than its window.
TEST_F(SharedUpstreamBufferTest, two_members_read_far_past_the_window_of_one_download_that_holds_no_more) {
  const std::string id = group_session({.window_bytes = 8 * kMiB, .lead_bytes = 1 * kMiB, .idle_grace = kNoIdleEnd});
  Member first(port(), target(id));
  Member second(port(), target(id));
  ASSERT_TRUE(first.head().starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n")) << first.head();
  ASSERT_TRUE(second.head().starts_with("HTTP/1.1 200 OK")) << second.head();

  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> most_held{0};
  std::thread watch([&] {
    while (reading) {
      most_held = std::max<std::uint64_t>(most_held, buffer_->held_bytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  // In steps of a quarter of a MiB, so that neither falls the window behind the other.
  for (std::uint64_t step = kMiB / 4; step <= 48 * kMiB; step += kMiB / 4) {
    first.read_until(step);
    second.read_until(step);
    if (first.received() != step || second.received() != step) break;
  }
  reading = false;
  watch.join();

  EXPECT_EQ(first.received(), 48 * kMiB);
  EXPECT_EQ(second.received(), 48 * kMiB);
  EXPECT_TRUE(first.body_is_the_stream());
  EXPECT_TRUE(second.body_is_the_stream());
  EXPECT_EQ(origin_->connections(), 1u);
  EXPECT_GT(most_held.load(), 0u);
  EXPECT_LE(most_held.load(), 8 * kMiB);
}

// A member that stops reading while another reads on is left behind the window: its body ends
// there, on the stream's own bytes. A member asking after the window left byte 0 is relayed by
// a download of its own, from byte 0.
TEST_F(SharedUpstreamBufferTest, a_member_left_behind_ends_and_one_arriving_late_is_relayed_on_its_own) {
  const std::string id = group_session({.window_bytes = 2 * kMiB, .lead_bytes = kMiB / 2, .idle_grace = kNoIdleEnd});
  Member stalled(port(), target(id));
  Member reading(port(), target(id));
  ASSERT_TRUE(stalled.head().starts_with("HTTP/1.1 200 OK")) << stalled.head();
  reading.read_until(32 * kMiB);
  ASSERT_EQ(reading.received(), 32 * kMiB);

  stalled.read_to_the_end();
  EXPECT_TRUE(stalled.closed_by_proxy());
  EXPECT_TRUE(stalled.body_is_the_stream());
  EXPECT_LT(stalled.received(), 16 * kMiB);
  EXPECT_EQ(origin_->connections(), 1u);

  Member late(port(), target(id));
  EXPECT_TRUE(late.head().starts_with("HTTP/1.1 200 OK")) << late.head();
  late.read_until(kMiB);
  EXPECT_EQ(late.received(), kMiB);
  EXPECT_TRUE(late.body_is_the_stream());
  EXPECT_EQ(origin_->connections(), 2u);
}

// The last member's leaving ends the download once the grace has passed, and frees its bytes;
// within the grace a member starting again from byte 0 (a group start after its measuring) is
// served from the same download.
TEST_F(SharedUpstreamBufferTest, the_download_ends_when_its_last_member_has_been_gone_for_the_grace) {
  {
    const std::string id = group_session({.window_bytes = 16 * kMiB, .lead_bytes = kMiB, .idle_grace = kNoIdleEnd});
    Member measuring(port(), target(id));
    measuring.read_until(3 * kMiB);
    measuring.hang_up();
    Member starting(port(), target(id));
    starting.read_until(6 * kMiB);
    EXPECT_EQ(starting.received(), 6 * kMiB);
    EXPECT_TRUE(starting.body_is_the_stream());
    EXPECT_EQ(origin_->connections(), 1u);
    EXPECT_EQ(origin_->hang_ups(), 0u);
  }
  // The members of the first group are gone, its grace still to come: only the second's ends.
  const std::string id = group_session({.window_bytes = 8 * kMiB, .lead_bytes = kMiB, .idle_grace = 0ms});
  {
    Member only(port(), target(id));
    only.read_until(3 * kMiB);
    ASSERT_EQ(only.received(), 3 * kMiB);
  }
  EXPECT_TRUE(origin_->wait_for_hang_ups(1, kAlarm)) << "the download outlived its last member";
  EXPECT_EQ(origin_->hang_ups(), 1u);
  EXPECT_EQ(buffer_->held_bytes(), 0u);
  EXPECT_TRUE(buffer_->is_closed());
}

// Closing the buffer, as the group's stop does, cuts the download off at once and ends the
// body of every member still reading.
TEST_F(SharedUpstreamBufferTest, closing_ends_the_download_and_every_members_body) {
  const std::string id = group_session({.window_bytes = 8 * kMiB, .lead_bytes = kMiB, .idle_grace = kNoIdleEnd});
  Member first(port(), target(id));
  Member second(port(), target(id));
  first.read_until(2 * kMiB);
  second.read_until(kMiB);
  buffer_->close("the group stopped");
  EXPECT_TRUE(origin_->wait_for_hang_ups(1, kAlarm)) << "the download outlived the close";
  first.read_to_the_end();
  second.read_to_the_end();
  EXPECT_TRUE(first.closed_by_proxy());
  EXPECT_TRUE(second.closed_by_proxy());
  EXPECT_TRUE(first.body_is_the_stream() && second.body_is_the_stream());
  EXPECT_EQ(buffer_->held_bytes(), 0u);
}

}  // namespace
}  // namespace corvane::proxy
