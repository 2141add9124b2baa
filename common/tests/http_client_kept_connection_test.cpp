#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http_kept_connections.hpp"
#include "loopback_listener.hpp"

namespace corvane {
namespace {

// The answer a peer sends unless told otherwise: "kept", no Connection header.
constexpr std::string_view kKeptAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept";

// A one-thread HTTP/1.1 peer on loopback that keeps connections open and answers every
// complete request on them with `answer`, counting the connections it accepted. It can close
// each connection after its answer, as a peer that drops idle connections does, read the third
// request of a connection and close without answering it, as a peer that drops an idle
// connection just as a request arrives does, or never answer at all.
class KeepAliveServer {
 public:
  enum class Mode { keep_open, close_after_answer, close_at_third_request, silent };

  explicit KeepAliveServer(Mode mode = Mode::keep_open, std::string_view answer = kKeptAnswer)
      : mode_(mode), answer_(answer) {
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
  // Connections the peer holds open: a client's close is seen within a poll.
  int open_connections() const { return open_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int socket = -1;
    std::string received;
    int requests = 0;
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
      open_ = static_cast<int>(connections_.size());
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
      ++connection.requests;
      if (mode_ == Mode::silent) return true;
      if (mode_ == Mode::close_at_third_request && connection.requests == 3) return false;
      if (::send(connection.socket, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) {
        return false;
      }
      if (mode_ == Mode::close_after_answer) return false;
    }
  }

  const Mode mode_;
  const std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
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

TEST(HttpClientKeptConnection, requests_to_one_peer_share_one_connection_whichever_thread_sends) {
  KeepAliveServer server;
  for (int i = 0; i < 3; ++i) {
    std::optional<Result<HttpResponse>> answer;
    std::thread([&] { answer.emplace(HttpClient().send(kept_request(server.url("/poll")))); }).join();
    ASSERT_TRUE(answer->ok()) << answer->error().message;
    EXPECT_EQ((*answer)->status, 200);
    EXPECT_EQ((*answer)->body, "kept");
  }
  EXPECT_EQ(server.accepted(), 1);
}

// Renderers' loose answers keep the connection as long as their framing shows where they end.
TEST(HttpClientKeptConnection, loose_answers_are_read_and_close_the_connection_only_when_they_say_so) {
  struct Case {
    const char* name;
    std::string_view answer;
    int connections_for_two_requests;
  };
  const Case cases[] = {
      {"no reason, bare LF, chunked", "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n4\nkept\n0\n\n", 1},
      {"header case", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: Keep-Alive\r\n\r\nkept", 1},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nkept", 2},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nkept", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server(KeepAliveServer::Mode::keep_open, c.answer);
    for (int i = 0; i < 2; ++i) {
      auto request = kept_request(server.url("/ctl"));
      request.method = HttpMethod::post;
      request.safe_to_resend = true;
      request.body = "<s:Envelope/>";
      auto answer = HttpClient().send(request);
      ASSERT_TRUE(answer.ok()) << answer.error().message;
      EXPECT_EQ(answer->body, "kept");
    }
    EXPECT_EQ(server.accepted(), c.connections_for_two_requests);
  }
}

// The peer read the request on a kept connection and closed it unanswered: an action that
// changes the renderer may have been done, so only a request safe to resend goes again.
TEST(HttpClientKeptConnection, a_request_lost_on_a_kept_connection_is_sent_again_only_when_that_is_safe) {
  struct Case {
    const char* name;
    HttpMethod method;
    bool safe_to_resend;
    bool answered;
  };
  const Case cases[] = {
      {"GET", HttpMethod::get, false, true},
      {"a query POST", HttpMethod::post, true, true},
      {"an action POST", HttpMethod::post, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server(KeepAliveServer::Mode::close_at_third_request);
    // Two polls: the second shows the peer keeps its connections.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(HttpClient().send(kept_request(server.url("/poll"))).ok());
    auto request = kept_request(server.url("/ctl"));
    request.method = c.method;
    request.safe_to_resend = c.safe_to_resend;
    auto third = HttpClient().send(request);
    EXPECT_EQ(third.ok(), c.answered) << (third.ok() ? "" : third.error().message);
    if (!c.answered) {
      EXPECT_NE(third.error().message.find("early eof"), std::string::npos) << third.error().message;
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.accepted(), 1);
    } else {
      EXPECT_EQ(server.requests().size(), 4u);
      EXPECT_EQ(server.accepted(), 2);
    }
  }
}

// libupnp's renderers answer without "Connection: close" and close each connection just after
// its answer: an action sent at once after the last answer must not go on that connection,
// whose close may meet it on its way.
TEST(HttpClientKeptConnection, actions_to_a_peer_that_closes_after_each_answer_go_on_connections_of_their_own) {
  KeepAliveServer server(KeepAliveServer::Mode::close_after_answer);
  ASSERT_TRUE(HttpClient().send(kept_request(server.url("/poll"))).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The poll finds the connection closed and is sent again on a new one.
  ASSERT_TRUE(HttpClient().send(kept_request(server.url("/poll"))).ok());
  for (int i = 0; i < 3; ++i) {
    auto action = kept_request(server.url("/ctl"));
    action.method = HttpMethod::post;
    auto answer = HttpClient().send(action);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
  }
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.accepted(), 5);
}

// The parts of a control URL the kept road writes its request line and Host header from; what it
// cannot take goes to libcurl.
TEST(HttpClientKeptConnection, a_plain_url_to_an_address_splits_into_key_host_and_path) {
  struct Case {
    std::string_view url;
    std::string_view peer_key;
    std::string_view host_header;
    std::string_view path_and_query;
  };
  const Case taken[] = {
      {"http://192.168.1.20:49152/AVTransport/control", "192.168.1.20:49152", "192.168.1.20:49152", "/AVTransport/control"},
      {"HTTP://10.0.0.2/ctl?x=1#part", "10.0.0.2:80", "10.0.0.2", "/ctl?x=1"},
      {"http://[fe80::1]:8080", "[fe80::1]:8080", "[fe80::1]:8080", ""},
      {"http://[::ffff:192.168.100.200]/x", "[::ffff:192.168.100.200]:80", "[::ffff:192.168.100.200]", "/x"},
      {"http://10.0.0.2:65535?q", "10.0.0.2:65535", "10.0.0.2:65535", "?q"},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.url);
    const auto target = http_wire::plain_http_target(c.url);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->peer_key.view(), c.peer_key);
    EXPECT_EQ(target->host_header(), c.host_header);
    EXPECT_EQ(target->path_and_query, c.path_and_query);
  }
  const std::string long_host = "http://" + std::string(60, '1') + "/";
  for (const std::string_view refused :
       {std::string_view("https://10.0.0.2/"), std::string_view("http://renderer.local/"),
        std::string_view("http://user@10.0.0.2/"), std::string_view("http://10.0.0.2:0/"),
        std::string_view("http://10.0.0.2:65536/"), std::string_view("http://[fe80::1%eth0]/"),
        std::string_view("http://10.0.0.2/a b"), std::string_view("http://[fe80::1/"), std::string_view(long_host)}) {
    EXPECT_FALSE(http_wire::plain_http_target(refused).has_value()) << refused;
  }
}

TEST(HttpClientKeptConnection, the_answer_headers_come_unless_the_caller_reads_none) {
  KeepAliveServer server(KeepAliveServer::Mode::keep_open,
                         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Folded: one\r\n two\r\n\r\nkept");
  auto request = kept_request(server.url("?q=1"));
  auto with_headers = HttpClient().send(request);
  ASSERT_TRUE(with_headers.ok()) << with_headers.error().message;
  EXPECT_EQ(with_headers->headers,
            (std::vector<HttpHeader>{{"Content-Length", "4"}, {"X-Folded", "one two"}}));

  request.wants_headers = false;
  auto without = HttpClient().send(request);
  ASSERT_TRUE(without.ok()) << without.error().message;
  EXPECT_TRUE(without->headers.empty());
  EXPECT_EQ(without->status, 200);
  EXPECT_EQ(without->body, "kept");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /?q=1 HTTP/1.1\r\n")) << requests[1];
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

TEST(HttpClientKeptConnection, a_connection_the_peer_closed_while_idle_is_replaced_for_any_request) {
  for (const auto method : {HttpMethod::get, HttpMethod::post}) {
    KeepAliveServer server(KeepAliveServer::Mode::close_after_answer);
    auto request = kept_request(server.url());
    request.method = method;
    ASSERT_TRUE(HttpClient().send(request).ok());
    // Give the peer's close time to arrive, so the next request finds the connection dead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = HttpClient().send(request);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->body, "kept");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.requests().size(), 2u);
  }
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

// Idle connections are bounded: each shard of peers keeps its share of 64 and closes its oldest
// first. One request to each of more peers than that leaves at most 64 open, the latest peers'
// among them.
TEST(HttpClientKeptConnection, idle_connections_to_more_peers_than_the_cache_holds_close_the_oldest_first) {
  http_wire::drop_kept_connections();
  std::vector<std::unique_ptr<KeepAliveServer>> peers;
  for (int i = 0; i < 100; ++i) peers.push_back(std::make_unique<KeepAliveServer>());
  for (const auto& peer : peers) {
    auto answer = HttpClient().send(kept_request(peer->url()));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
  }
  const auto open = [&] {
    int total = 0;
    for (const auto& peer : peers) total += peer->open_connections();
    return total;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open() > 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(open(), 64);
  for (std::size_t i = peers.size() - 8; i < peers.size(); ++i) EXPECT_EQ(peers[i]->open_connections(), 1) << "peer " << i;
  http_wire::drop_kept_connections();
}

}  // namespace
}  // namespace corvane
