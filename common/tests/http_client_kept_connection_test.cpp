#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"

namespace corvane {
namespace {

// A one-thread HTTP/1.1 peer on loopback that keeps connections open and answers every
// complete request on them ("kept" body, no Connection header), counting the connections it
// accepted. It can close each connection after its answer, as a peer that drops idle
// connections does, or never answer at all.
class KeepAliveServer {
 public:
  enum class Mode { keep_open, close_after_answer, silent };

  explicit KeepAliveServer(Mode mode = Mode::keep_open) : mode_(mode) {
    const auto listening = testing::listen_on_loopback();
    listener_ = listening.socket;
    port_ = listening.port;
    thread_ = std::thread([this] { serve(); });
  }

  ~KeepAliveServer() {
    stopping_ = true;
    thread_.join();
    for (const auto& connection : connections_) ::close(connection.socket);
    ::close(listener_);
  }

  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int socket = -1;
    std::string received;
  };

  void serve() {
    while (!stopping_) {
      std::vector<pollfd> entries{{listener_, POLLIN, 0}};
      for (const auto& connection : connections_) entries.push_back({connection.socket, POLLIN, 0});
      if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
      std::vector<Connection> open;
      for (std::size_t i = 1; i < entries.size(); ++i) {
        auto& connection = connections_[i - 1];
        if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || read_and_answer(connection)) {
          open.push_back(std::move(connection));
        } else {
          ::close(connection.socket);
        }
      }
      connections_ = std::move(open);
      if ((entries[0].revents & POLLIN) != 0) {
        const int socket = ::accept(listener_, nullptr, nullptr);
        if (socket >= 0) {
          ++accepted_;
          connections_.push_back({socket, {}});
        }
      }
    }
  }

  // False when the connection is to be closed.
  bool read_and_answer(Connection& connection) {
    char buffer[4096];
    const auto got = ::recv(connection.socket, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    connection.received.append(buffer, static_cast<std::size_t>(got));
    for (;;) {
      const auto head_end = connection.received.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      std::size_t body_length = 0;
      const auto at = connection.received.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) body_length = std::stoul(connection.received.substr(at + 16));
      const std::size_t request_end = head_end + 4 + body_length;
      if (connection.received.size() < request_end) return true;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(connection.received.substr(0, request_end));
      }
      connection.received.erase(0, request_end);
      if (mode_ == Mode::silent) return true;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept";
      if (::send(connection.socket, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        return false;
      }
      if (mode_ == Mode::close_after_answer) return false;
    }
  }

  const Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<Connection> connections_;  // the serving thread's alone
  mutable std::mutex mutex_;             // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

HttpRequest kept_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.keep_connection = true;
  request.total_timeout = std::chrono::seconds(5);
  return request;
}

TEST(HttpClientKeptConnection, requests_of_one_thread_share_one_connection) {
  KeepAliveServer server;
  for (int i = 0; i < 3; ++i) {
    auto answer = HttpClient().send(kept_request(server.url("/poll")));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "kept");
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpClientKeptConnection, requests_that_do_not_ask_connect_each_time) {
  KeepAliveServer server;
  for (int i = 0; i < 2; ++i) {
    auto request = kept_request(server.url());
    request.keep_connection = false;
    ASSERT_TRUE(HttpClient().send(request).ok());
  }
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClientKeptConnection, a_connection_the_peer_closed_is_replaced) {
  KeepAliveServer server(KeepAliveServer::Mode::close_after_answer);
  ASSERT_TRUE(HttpClient().send(kept_request(server.url())).ok());
  // Give the peer's close time to arrive, so the next request finds the connection dead.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto again = HttpClient().send(kept_request(server.url()));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->body, "kept");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HttpClientKeptConnection, a_request_carries_nothing_of_the_one_before_it) {
  KeepAliveServer server;
  auto post = kept_request(server.url("/first"));
  post.method = HttpMethod::post;
  post.body = "first body";
  post.headers = {{"X-First", "1"}};
  ASSERT_TRUE(HttpClient().send(post).ok());
  ASSERT_TRUE(HttpClient().send(kept_request(server.url("/second"))).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /first ")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET /second ")) << requests[1];
  EXPECT_EQ(requests[1].find("X-First"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[1].find("first body"), std::string::npos) << requests[1];
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpClientKeptConnection, the_limits_of_a_request_do_not_hold_for_the_next) {
  KeepAliveServer server;
  auto capped = kept_request(server.url());
  capped.max_response_bytes = 2;
  auto refused = HttpClient().send(capped);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kHttpBodyTooLargeText);

  auto uncapped = kept_request(server.url());
  uncapped.max_response_bytes = 0;
  auto answer = HttpClient().send(uncapped);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->body, "kept");
}

TEST(HttpClientKeptConnection, a_request_started_inside_a_kept_request_runs_beside_it) {
  KeepAliveServer outer_server;
  KeepAliveServer inner_server;
  std::optional<Result<HttpResponse>> inner;
  auto outer = kept_request(outer_server.url());
  outer.on_head = [&](const HttpResponse&) {
    inner.emplace(HttpClient().send(kept_request(inner_server.url())));
    return true;
  };
  auto answer = HttpClient().send(outer);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->body, "kept");
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(inner->ok()) << inner->error().message;
  EXPECT_EQ((*inner)->body, "kept");
}

TEST(HttpClientKeptConnection, a_cancelled_request_leaves_the_thread_able_to_send_again) {
  KeepAliveServer silent(KeepAliveServer::Mode::silent);
  KeepAliveServer answering;
  auto token = std::make_shared<CancellationToken>();
  auto waiting = kept_request(silent.url());
  waiting.cancellation = token;
  std::thread canceller([&] {
    while (silent.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token->cancel();
  });
  auto cancelled = HttpClient().send(waiting);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message, kHttpCancelledText);

  auto next = HttpClient().send(kept_request(answering.url()));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->body, "kept");
}

}  // namespace
}  // namespace corvane
