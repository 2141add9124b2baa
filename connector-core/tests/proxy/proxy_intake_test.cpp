// The listener against a hostile host on the LAN: idle connections, clients that never read,
// methods no stream answers, and the yield request and identity meant for the other program on
// this computer. Hosts are told apart by their loopback source address (127.0.0.2, 127.0.0.3, ...).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "proxy/connection_slots.hpp"
#include "proxy/listener.hpp"
#include "proxy/routes.hpp"
#include "proxy/tokens.hpp"
#include "support/proxy_test_support.hpp"

namespace corvane::proxy {
namespace {

using namespace testing;
using proxy_session::ProxySession;
using proxy_session::StreamConsumer;

int connect_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string health_from(const char* source, std::uint16_t port) {
  const int fd = connect_from(source, port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, "GET /health HTTP/1.1\r\n\r\n");
  std::string answer = read_until_close(fd, std::chrono::seconds(3));
  ::close(fd);
  return answer;
}

// Bytes the client can read within `limit` (stops at `enough`).
std::size_t read_for(int fd, std::chrono::milliseconds limit, std::size_t enough) {
  std::size_t total = 0;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (total < enough && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

class ProxyIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_proxy_secret(std::vector<std::uint8_t>(32, 0x3c));
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("proxy-intake-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // A sparse file: long enough that no client reads it to the end within a test.
    const auto track = dir_ / "long.flac";
    const int fd = ::open(track.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, 1ll << 32), 0);
    ::close(fd);
    context_ = std::make_shared<ProxyContext>();
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    (*context_->sessions->lock())["zone"] = ProxySession::network_local_file(track.string(), "127.0.0.3", std::nullopt);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    stream_request_ = "GET /stream/zone/" + generate_token("zone", expiry) + "/" + std::to_string(expiry) +
                      " HTTP/1.1\r\n\r\n";
  }

  void TearDown() override {
    for (const int fd : open_) ::close(fd);
    listener_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(std::size_t max_connections, std::size_t per_address,
             std::chrono::milliseconds request_read_limit = ListenerOptions{}.request_read_limit) {
    ListenerOptions options;
    options.request_read_limit = request_read_limit;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    options.max_connections = max_connections;
    options.per_address_connections = per_address;
    auto bound = ProxyListener::bind(options, context_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener_ = std::move(*bound);
    port_ = listener_->port();
  }

  // A stream from `source` that has delivered its first bytes, a success head first.
  int open_stream(const char* source) {
    const int fd = connect_from(source, port_);
    if (fd < 0) return -1;
    open_.push_back(fd);
    send_all(fd, stream_request_);
    char first[1024];
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 3000) <= 0) return -1;
    const ssize_t count = ::recv(fd, first, sizeof first, 0);
    if (count <= 0 || !std::string_view(first, static_cast<std::size_t>(count)).starts_with("HTTP/1.1 2")) return -1;
    return fd;
  }

  bool wait_for_open_connections(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listener_->open_connections() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listener_->open_connections() == count;
  }

  // A listener on one I/O thread whose transport commands take `run`, and a client whose pause
  // command it has read and started (the answer's socket, or -1).
  int invoke_pause_on_one_io_thread(std::function<void()> run) {
    context_->providers.session_token_valid = [](std::string_view token) { return token == "t"; };
    context_->providers.invoke_transport = [run = std::move(run)](std::string_view, const nlohmann::json&) {
      run();
      return std::pair<std::uint16_t, std::string>{200, R"({"ok":true,"result":null})"};
    };
    ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    options.io_threads = 1;
    auto bound = ProxyListener::bind(options, context_);
    if (!bound.ok()) {
      ADD_FAILURE() << bound.error().message;
      return -1;
    }
    listener_ = std::move(*bound);
    const int invoking = connect_from("127.0.0.1", listener_->port());
    if (invoking < 0) return -1;
    open_.push_back(invoking);
    const std::string body = R"({"command":"pause","args":{"rendererId":"r"}})";
    send_all(invoking, "POST /api/transport/invoke HTTP/1.1\r\nAuthorization: Bearer t\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return invoking;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ProxyContext> context_;
  std::unique_ptr<ProxyListener> listener_;
  std::uint16_t port_ = 0;
  std::string stream_request_;
  std::vector<int> open_;
};

TEST_F(ProxyIntakeTest, IdleConnectionsFromOneHostLeaveSlotsForEveryoneElse) {
  start(40, 8);
  const int renderer = open_stream("127.0.0.3");
  ASSERT_GE(renderer, 0);
  // The flood: connections that never send a byte.
  std::size_t refused_at_once = 0;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_from("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    open_.push_back(fd);
    if (read_until_close(fd, std::chrono::milliseconds(20)).starts_with("HTTP/1.1 503")) ++refused_at_once;
  }
  EXPECT_GE(refused_at_once, 30u);
  EXPECT_LE(listener_->open_connections(), 21u);
  EXPECT_TRUE(health_from("127.0.0.1", port_).ends_with("\r\n\r\nok"));
  EXPECT_TRUE(health_from("127.0.0.4", port_).ends_with("\r\n\r\nok"));
  // The renderer's stream kept flowing.
  EXPECT_GE(read_for(renderer, std::chrono::seconds(3), 1 << 20), 1u << 20);
}

TEST_F(ProxyIntakeTest, IdleConnectionsFromManyHostsEachUnderItsShareLeaveRoomForANewStream) {
  // Every descriptor of the flood is open twice in this process: once per side.
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  if (descriptors.rlim_cur < 6000 && descriptors.rlim_max >= 6000) {
    descriptors.rlim_cur = 6000;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
  }
  if (descriptors.rlim_cur < 6000) GTEST_SKIP() << "needs 6000 descriptors, the hard limit is " << descriptors.rlim_max;
  // The idle connections must go by eviction alone: on a loaded machine the flood can take
  // longer than the default time a client has to send its head.
  start(ListenerOptions{}.max_connections, ListenerOptions{}.per_address_connections, std::chrono::minutes(10));
  // 40 hosts with 60 idle connections each: more than every slot, none over its host's share.
  for (int host = 2; host <= 41; ++host) {
    const std::string source = "127.0.0." + std::to_string(host);
    for (int i = 0; i < 60; ++i) {
      const int fd = connect_from(source.c_str(), port_);
      ASSERT_GE(fd, 0) << source << " #" << i;
      open_.push_back(fd);
    }
  }
  // A connect returns once the kernel has queued the connection, which the listener may take
  // much later on a loaded machine: the whole flood is in before the stream comes, as the
  // checks below count it.
  const auto flood_admitted = [&] {
    return listener_->open_connections() == kMaxIntakeConnections &&
           listener_->idle_connections_closed() == 2400u - kMaxIntakeConnections;
  };
  const auto admit_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!flood_admitted() && std::chrono::steady_clock::now() < admit_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(flood_admitted()) << listener_->open_connections() << " open, " << listener_->idle_connections_closed()
                                << " idle ones closed";
  EXPECT_GE(open_stream("127.0.0.42"), 0) << "a renderer on a new address got no stream";
  EXPECT_TRUE(health_from("127.0.0.1", port_).ends_with("\r\n\r\nok"));
  // The idle ones hold no more than their bound, less the one the stream took: the rest were
  // closed, oldest first.
  EXPECT_TRUE(wait_for_open_connections(kMaxIntakeConnections)) << listener_->open_connections();
  EXPECT_GE(listener_->idle_connections_closed(), 2400u - kMaxIntakeConnections);
  EXPECT_EQ(listener_->stalled_streams_closed(), 0u);
  char byte;
  EXPECT_EQ(::recv(open_.front(), &byte, 1, MSG_DONTWAIT), 0) << "the oldest idle connection is still open";
  EXPECT_EQ(::recv(open_[2399], &byte, 1, MSG_DONTWAIT), -1) << "the newest idle connection was closed";
}

TEST_F(ProxyIntakeTest, NeverReadingStreamsBeyondAHostsShareGiveWayAndAPausedRendererKeepsItsStream) {
  start(10, 3);
  const int paused = open_stream("127.0.0.3");
  ASSERT_GE(paused, 0);
  for (int i = 0; i < 9; ++i) ASSERT_GE(open_stream("127.0.0.2"), 0) << i;
  for (int round = 0; round < 3; ++round) {
    // The hostile host takes the slot the last round freed again.
    if (round > 0) {
      ASSERT_TRUE(wait_for_open_connections(9)) << round;
      ASSERT_GE(open_stream("127.0.0.2"), 0) << round;
    }
    ASSERT_TRUE(wait_for_open_connections(10)) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(health_from("127.0.0.1", port_).ends_with("\r\n\r\nok")) << round;
  }
  EXPECT_EQ(listener_->stalled_streams_closed(), 3u);
  EXPECT_TRUE(wait_for_open_connections(9));
  // The renderer that paused longer than any other resumes where it was.
  EXPECT_GE(read_for(paused, std::chrono::seconds(5), 8u << 20), 8u << 20);
}

TEST_F(ProxyIntakeTest, ATransportCommandWaitingOnItsRendererHoldsUpNoOtherClient) {
  const int invoking =
      invoke_pause_on_one_io_thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
  ASSERT_GE(invoking, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(health_from("127.0.0.2", listener_->port()).starts_with("HTTP/1.1 200")) << "another client meanwhile";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(700));
  const std::string answer = read_until_close(invoking, std::chrono::seconds(5));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"ok":true,"result":null})")) << answer;
}

// A command still running when the listener goes is waited for: its reply is posted to the
// listener's I/O context, which must still be there.
TEST_F(ProxyIntakeTest, AListenerClosedWhileACommandRunsWaitsForIt) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const int invoking = invoke_pause_on_one_io_thread([finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    finished->store(true);
  });
  ASSERT_GE(invoking, 0);
  listener_.reset();
  EXPECT_TRUE(finished->load()) << "the listener went while its command still ran";
}

TEST(ProxyRouteMethods, StreamsAnswerOnlyGetAndHeadAndYieldOnlyTheOtherLocalProgram) {
  ProxyContext context;
  context.sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const Peer lan{"192.168.1.20", 40000};
  for (const char* method : {"OPTIONS", "DELETE", "POST", "PUT", "get"}) {
    const Reply reply = handle_request(context, parse_request(std::string(method) + " /stream/s/t/1 HTTP/1.1\r\n\r\n", ""), lan);
    EXPECT_EQ(reply.head, not_allowed) << method;
    EXPECT_TRUE(reply.body.empty() && !reply.file && !reply.source) << method;
  }
  for (const char* method : {"GET", "HEAD"}) {
    const Reply reply = handle_request(context, parse_request(std::string(method) + " /stream/s HTTP/1.1\r\n\r\n", ""), lan);
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 403 Forbidden")) << method;
  }

  const Request yield = parse_request("POST /instance/yield-canonical HTTP/1.1\r\n\r\n", "");
  EXPECT_EQ(handle_request(context, yield, lan).head, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(handle_request(context, yield, Peer{"::ffff:10.0.0.9", 1}).head.starts_with("HTTP/1.1 403"));
  for (const char* local : {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(handle_request(context, yield, Peer{local, 1}).head.starts_with("HTTP/1.1 200 OK")) << local;
  }
}

TEST(ProxyRouteMethods, InstanceIdentityAnswersOnlyTheOtherLocalProgram) {
  ProxyContext context;
  context.providers.instance_identity = [] { return nlohmann::json{{"pid", 4242}, {"role", "service"}}; };
  const Request instance = parse_request("GET /instance HTTP/1.1\r\n\r\n", "");
  for (const char* lan : {"192.168.1.20", "10.0.0.9", "::ffff:10.0.0.9", "fe80::1"}) {
    const Reply reply = handle_request(context, instance, Peer{lan, 40000});
    EXPECT_EQ(reply.head, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") << lan;
    EXPECT_EQ(reply.body.find("4242"), std::string::npos) << lan;
  }
  for (const char* local : {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"}) {
    const Reply reply = handle_request(context, instance, Peer{local, 1});
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK")) << local;
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false).value("pid", 0), 4242) << local;
  }
}

}  // namespace
}  // namespace corvane::proxy
