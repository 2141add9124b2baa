#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/curl/curl.hpp"
#include "loopback_listener.hpp"

namespace corvane {
namespace {

// A one-thread HTTP peer on loopback: each connection's request head (and body, when a
// Content-Length says so) goes to the handler, which writes whatever it likes back.
class LoopbackServer {
 public:
  using Handler = std::function<void(int socket, const std::string& request)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    const auto listening = testing::listen_on_loopback();
    listener_ = listening.socket;
    port_ = listening.port;
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  static void write_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ++requests_;
      handler_(connection, read_request(connection));
      ::close(connection);
    }
  }

  static std::string read_request(int socket) {
    std::string data;
    char buffer[4096];
    for (;;) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body_length = 0;
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + body_length) return data;
      }
      const auto got = ::recv(socket, buffer, sizeof(buffer), 0);
      if (got <= 0) return data;
      data.append(buffer, static_cast<size_t>(got));
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

HttpRequest request_to(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

std::string answer(int status, std::string_view extra_headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Holds the connection open without answering until the test ends (or a short while).
void never_answer(int socket, std::atomic<bool>& release) {
  for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)socket;
}

TEST(HttpClient, get_returns_status_headers_and_body_and_sends_request_headers) {
  std::string seen;
  LoopbackServer server([&](int socket, const std::string& request) {
    seen = request;
    LoopbackServer::write_all(socket, answer(201, "X-Thing: one\r\nx-thing: two\r\n", "hello"));
  });
  auto response = HttpClient().get(server.url("/a?b=1"), {{"X-Probe", "yes"}});
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  EXPECT_EQ(response->header("x-THING"), "one");
  EXPECT_TRUE(seen.starts_with("GET /a?b=1 HTTP/1.1\r\n"));
  EXPECT_NE(seen.find("X-Probe: yes\r\n"), std::string::npos);
}

TEST(HttpClient, post_sends_the_body_and_head_reads_no_body) {
  std::string seen;
  LoopbackServer server([&](int socket, const std::string& request) {
    seen = request;
    LoopbackServer::write_all(socket, answer(200, "", request.starts_with("HEAD") ? "" : "ok"));
  });
  auto posted = HttpClient().post(server.url("/soap"), "<x/>", {{"Content-Type", "text/xml"}});
  ASSERT_TRUE(posted.ok()) << posted.error().message;
  EXPECT_TRUE(seen.starts_with("POST /soap"));
  EXPECT_TRUE(seen.ends_with("\r\n\r\n<x/>"));
  EXPECT_EQ(seen.find("Expect:"), std::string::npos);

  auto headed = HttpClient().head(server.url("/"));
  ASSERT_TRUE(headed.ok()) << headed.error().message;
  EXPECT_TRUE(seen.starts_with("HEAD / HTTP/1.1"));
  EXPECT_EQ(headed->status, 200);
}

TEST(HttpClient, failures_carry_their_classification_phrase) {
  std::atomic<bool> release{false};
  LoopbackServer silent([&](int socket, const std::string&) { never_answer(socket, release); });
  LoopbackServer truncating([](int socket, const std::string&) {
    LoopbackServer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  LoopbackServer hanging_up([](int, const std::string&) {});

  // A port that was just free: nothing listens there.
  std::string refused_url;
  {
    LoopbackServer closed([](int, const std::string&) {});
    refused_url = closed.url();
  }

  struct Case {
    std::string name;
    HttpRequest request;
    std::string phrase;
  };
  auto injecting = request_to(truncating.url());
  injecting.headers = {{"X-A", "1\r\nHost: other"}};
  auto timing_out = request_to(silent.url());
  timing_out.total_timeout = std::chrono::milliseconds(300);
  const Case cases[] = {
      {"refused", request_to(refused_url), "connection refused"},
      {"timeout", timing_out, "timed out"},
      {"truncated body", request_to(truncating.url()), "early eof"},
      {"closed without answer", request_to(hanging_up.url()), "early eof"},
      {"relative", request_to("/description.xml"), "relative url without a base"},
      {"scheme", request_to("file:///etc/passwd"), "builder error"},
      {"malformed", request_to("http://exa mple.com:99999/"), "invalid url"},
      {"header injection", injecting, "builder error"},
  };
  for (const auto& c : cases) {
    auto result = HttpClient().send(c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().message.find(c.phrase), std::string::npos)
        << c.name << ": " << result.error().message;
  }
  release = true;
}

TEST(HttpClient, redirects_are_off_by_default_and_limited_when_allowed) {
  LoopbackServer server([](int socket, const std::string& request) {
    if (request.starts_with("GET /loop")) {
      LoopbackServer::write_all(socket, answer(302, "Location: /loop\r\n", ""));
    } else if (request.starts_with("GET /start")) {
      LoopbackServer::write_all(socket, answer(301, "Location: /end\r\n", ""));
    } else {
      LoopbackServer::write_all(socket, answer(200, "X-Final: yes\r\n", "end"));
    }
  });
  auto not_followed = HttpClient().get(server.url("/start"));
  ASSERT_TRUE(not_followed.ok());
  EXPECT_EQ(not_followed->status, 301);

  auto follow = request_to(server.url("/start"));
  follow.max_redirects = 3;
  auto followed = HttpClient().send(follow);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  EXPECT_EQ(followed->header("X-Final"), "yes");
  EXPECT_EQ(followed->header("Location"), std::nullopt);
  EXPECT_EQ(followed->effective_url, server.url("/end"));

  auto loop = request_to(server.url("/loop"));
  loop.max_redirects = 2;
  auto looped = HttpClient().send(loop);
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().message.find("redirect"), std::string::npos) << looped.error().message;
}

// A redirect loop and a head past libcurl's limits are named for what they are, never as a
// reset left over from an earlier hop, a shortage of memory or an early end.
TEST(HttpClient, a_redirect_loop_and_an_over_long_header_say_what_happened) {
  LoopbackServer server([](int socket, const std::string& request) {
    if (request.starts_with("GET /loop")) {
      LoopbackServer::write_all(socket, answer(302, "Location: /loop\r\n", ""));
    } else if (request.starts_with("GET /long-line")) {
      LoopbackServer::write_all(socket, answer(200, "X-Long: " + std::string(200 * 1024, 'a') + "\r\n", "ok"));
    } else {
      std::string many;
      for (int i = 0; i < 400; ++i) many += "X-Header-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
      LoopbackServer::write_all(socket, answer(200, many, "ok"));
    }
  });
  const struct {
    std::string path;
    std::string message_start;
  } cases[] = {
      {"/loop", "error following redirect: too many redirects (more than 4)"},
      {"/long-line", "builder error: the response header is too long: a header line reached the limit of 102400 bytes"},
      {"/many-lines", "error sending request for url (" + server.url("/many-lines") +
                          "): the response header is too long: Too large response headers: "},
  };
  for (const auto& c : cases) {
    auto request = request_to(server.url(c.path + "?sig=s3cr3t"));
    request.max_redirects = 4;
    const auto result = HttpClient().send(request);
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.path << ": " << result.error().message;
    EXPECT_EQ(result.error().message.find("s3cr3t"), std::string::npos) << result.error().message;
  }
}

TEST(HttpClient, bodies_over_the_cap_are_refused_whether_declared_or_chunked) {
  const std::string big(10000, 'x');
  LoopbackServer server([&](int socket, const std::string& request) {
    if (request.starts_with("GET /chunked")) {
      std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      for (int i = 0; i < 10; ++i) reply += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
      reply += "0\r\n\r\n";
      LoopbackServer::write_all(socket, reply);
    } else {
      LoopbackServer::write_all(socket, answer(200, "", big));
    }
  });
  for (const char* path : {"/declared", "/chunked"}) {
    auto request = request_to(server.url(path));
    request.max_response_bytes = 4096;
    auto result = HttpClient().send(request);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().message, kHttpBodyTooLargeText);

    request.max_response_bytes = 10000;
    auto fitting = HttpClient().send(request);
    ASSERT_TRUE(fitting.ok()) << path << ": " << fitting.error().message;
    EXPECT_EQ(fitting->body.size(), 10000u);
  }
}

TEST(HttpClient, streamed_body_reaches_the_callback_and_the_callback_can_stop_it) {
  const std::string big(200000, 'z');
  LoopbackServer server([&](int socket, const std::string&) {
    LoopbackServer::write_all(socket, answer(200, "", big));
  });
  size_t streamed = 0;
  auto request = request_to(server.url());
  request.max_response_bytes = 0;
  request.on_body_chunk = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto result = HttpClient().send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(streamed, big.size());
  EXPECT_TRUE(result->body.empty());

  request.on_body_chunk = [](std::string_view) { return false; };
  auto stopped = HttpClient().send(request);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kHttpCancelledText);
}

TEST(HttpClient, head_callback_fires_once_after_redirects_before_the_first_body_chunk) {
  const std::string big(100000, 'b');
  LoopbackServer server([&](int socket, const std::string& request) {
    if (request.starts_with("GET /moved ")) {
      LoopbackServer::write_all(socket, "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 3\r\n"
                                        "Connection: close\r\n\r\nxyz");
    } else if (request.starts_with("GET /empty ")) {
      LoopbackServer::write_all(socket, answer(204, "X-Empty: yes\r\n", ""));
    } else {
      LoopbackServer::write_all(socket, answer(200, "Content-Type: audio/flac\r\n", big));
    }
  });
  std::vector<std::string> events;
  auto request = request_to(server.url("/moved"));
  request.max_redirects = 3;
  request.max_response_bytes = 0;
  request.on_head = [&](const HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.effective_url + " " +
                     std::string(head.header("content-type").value_or("-")) + " " +
                     std::string(head.header("location").value_or("-")));
    return true;
  };
  size_t streamed = 0;
  request.on_body_chunk = [&](std::string_view chunk) {
    if (streamed == 0) events.push_back("body");
    streamed += chunk.size();
    return true;
  };
  auto result = HttpClient().send(request);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(streamed, big.size());
  ASSERT_EQ(events.size(), 2u);
  // The redirect's own headers are gone by the time the final head is reported.
  EXPECT_EQ(events[0], "head 200 " + server.url("/final") + " audio/flac -");
  EXPECT_EQ(events[1], "body");

  // An answer without a body still reports its head, once.
  events.clear();
  request.url = server.url("/empty");
  request.on_head = [&](const HttpResponse& head) {
    events.push_back(std::to_string(head.status) + std::string(head.header("x-empty").value_or("-")));
    return true;
  };
  ASSERT_TRUE(HttpClient().send(request).ok());
  EXPECT_EQ(events, std::vector<std::string>{"204yes"});

  // Refusing the head stops the transfer before any body byte is delivered.
  streamed = 0;
  request.url = server.url("/full");
  request.on_head = [](const HttpResponse&) { return false; };
  auto refused = HttpClient().send(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kHttpCancelledText);
  EXPECT_EQ(streamed, 0u);
}

TEST(HttpClient, cancellation_ends_a_request_waiting_on_a_silent_peer) {
  std::atomic<bool> release{false};
  LoopbackServer silent([&](int socket, const std::string&) { never_answer(socket, release); });
  auto token = std::make_shared<CancellationToken>();
  auto request = request_to(silent.url());
  request.cancellation = token;
  std::thread canceller([&] {
    while (silent.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token->cancel();
  });
  auto result = HttpClient().send(request);
  canceller.join();
  release = true;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kHttpCancelledText);

  // A token cancelled before the request starts stops it before any connection.
  auto again = HttpClient().send(request);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kHttpCancelledText);
}

struct JudgedConnection {
  std::string host;
  std::string address;
  std::uint16_t port = 0;
};

// Records every connection it is asked about and refuses those to `refused_port` (0: none).
HttpConnectJudge recording_judge(std::vector<JudgedConnection>& seen, int refused_port = 0) {
  return [&seen, refused_port](const HttpConnectTarget& target) -> Status {
    seen.push_back({std::string(target.host), std::string(target.address), target.port});
    if (target.port == refused_port) return fail("not to that port", "judged");
    return {};
  };
}

TEST(HttpClient, a_judge_sees_each_connection_by_the_address_connected_to_and_a_refused_one_is_never_made) {
  LoopbackServer final_hop([](int socket, const std::string&) { LoopbackServer::write_all(socket, answer(200, "", "end")); });
  const std::string by_name = "http://localhost:" + std::to_string(final_hop.port()) + "/end";
  LoopbackServer first_hop([&](int socket, const std::string&) {
    LoopbackServer::write_all(socket, answer(302, "Location: " + by_name + "\r\n", ""));
  });

  std::vector<JudgedConnection> seen;
  auto request = request_to(first_hop.url("/start"));
  request.max_redirects = 3;
  request.judge_connection = recording_judge(seen);
  const auto followed = HttpClient().send(request);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->body, "end");
  // The redirect's host is a name: it is judged by each address it resolved to, as connected.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].address, "127.0.0.1");
  EXPECT_EQ(seen[0].port, first_hop.port());
  bool to_final_hop = false;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].host, "localhost");
    EXPECT_EQ(seen[i].port, final_hop.port());
    EXPECT_TRUE(seen[i].address == "127.0.0.1" || seen[i].address == "::1") << seen[i].address;
    to_final_hop = to_final_hop || seen[i].address == "127.0.0.1";
  }
  EXPECT_TRUE(to_final_hop);

  // Refused at the redirect, or at the first URL: the request fails with the judge's own
  // error, and the refused peer is never connected to.
  for (const LoopbackServer* refused : {&final_hop, &first_hop}) {
    const int final_before = final_hop.requests();
    const int first_before = first_hop.requests();
    seen.clear();
    request.judge_connection = recording_judge(seen, refused->port());
    const auto refusal = HttpClient().send(request);
    ASSERT_FALSE(refusal.ok());
    EXPECT_EQ(refusal.error().message, "not to that port");
    EXPECT_EQ(refusal.error().code, "judged");
    EXPECT_EQ(final_hop.requests(), final_before);
    EXPECT_EQ(first_hop.requests(), first_before + (refused == &first_hop ? 0 : 1));
  }
}

// Through a proxy the address connected to would be the proxy's, and the judge would never see
// the peer's: a judged request goes straight to its peer.
TEST(HttpClient, a_judged_request_ignores_the_proxy_the_environment_names) {
  LoopbackServer peer([](int socket, const std::string&) { LoopbackServer::write_all(socket, answer(200, "", "direct")); });
  LoopbackServer proxy([](int socket, const std::string&) { LoopbackServer::write_all(socket, answer(200, "", "proxied")); });
  const char* previous = std::getenv("http_proxy");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  const auto unjudged = HttpClient().get(peer.url("/x"));
  std::vector<JudgedConnection> seen;
  auto request = request_to(peer.url("/x"));
  request.judge_connection = recording_judge(seen);
  const auto judged = HttpClient().send(request);
  if (previous != nullptr) ::setenv("http_proxy", saved.c_str(), 1);
  else ::unsetenv("http_proxy");

  ASSERT_TRUE(unjudged.ok()) << unjudged.error().message;
  EXPECT_EQ(unjudged->body, "proxied") << "the environment's proxy is in force";
  ASSERT_TRUE(judged.ok()) << judged.error().message;
  EXPECT_EQ(judged->body, "direct");
  EXPECT_EQ(proxy.requests(), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].port, peer.port());
}

TEST(CurlErrors, low_level_failures_map_to_their_phrases) {
  struct Case {
    int code;
    long os_errno;
    std::string phrase;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "dns error"},
      {CURLE_OPERATION_TIMEDOUT, 0, "timed out"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "connection refused"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "error sending request"},
      {CURLE_RECV_ERROR, ECONNRESET, "connection reset"},
      {CURLE_SEND_ERROR, EPIPE, "broken pipe"},
      {CURLE_PARTIAL_FILE, 0, "early eof"},
      {CURLE_GOT_NOTHING, 0, "early eof"},
      {CURLE_URL_MALFORMAT, 0, "invalid url"},
      {CURLE_SSL_CONNECT_ERROR, 0, "error sending request"},
  };
  for (const auto& c : cases) {
    const auto error = curl::classify_failure({c.code, c.os_errno, "detail"}, "http://10.0.0.9/x?token=secret");
    EXPECT_NE(error.message.find(c.phrase), std::string::npos) << c.code << ": " << error.message;
    EXPECT_EQ(error.message.find("secret"), std::string::npos) << error.message;
    EXPECT_TRUE(error.message.ends_with("detail"));
  }
}

// libcurl gives these under codes that name something else; a real shortage of memory (before
// any answer, or in the body) is still told as one.
TEST(CurlErrors, conditions_libcurl_reports_under_other_codes_are_named_for_what_happened) {
  const auto failure = [](int code, std::string detail, bool connected, bool head_complete) {
    curl::TransferFailure made{code, 0, std::move(detail)};
    made.connected = connected;
    made.head_complete = head_complete;
    made.redirect_limit = 10;
    return made;
  };
  const struct {
    const char* name;
    curl::TransferFailure failure;
    std::string message;
  } cases[] = {
      {"redirect loop, an earlier hop reset", failure(CURLE_TOO_MANY_REDIRECTS, "Recv failure: Connection reset by peer", true, false),
       "error following redirect: too many redirects (more than 10)"},
      {"header line past the limit", failure(CURLE_OUT_OF_MEMORY, "", true, false),
       "builder error: the response header is too long: a header line reached the limit of 102400 bytes"},
      {"whole head past the limit", failure(CURLE_RECV_ERROR, "Too large response headers: 307957 > 307200", true, false),
       "error sending request for url (http://origin.example/x): the response header is too long: Too large response "
       "headers: 307957 > 307200"},
      {"out of memory before connecting", failure(CURLE_OUT_OF_MEMORY, "", false, false), "builder error: Out of memory"},
      {"out of memory in the body", failure(CURLE_OUT_OF_MEMORY, "", true, true), "builder error: Out of memory"},
      {"receive error", failure(CURLE_RECV_ERROR, "Recv failure", true, true),
       "error sending request for url (http://origin.example/x): early eof: Recv failure"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl::classify_failure(c.failure, "http://origin.example/x?token=secret").message, c.message) << c.name;
  }
}

TEST(CurlErrors, time_outs_and_tls_failures_name_the_phase_they_happened_in) {
  struct Case {
    int code;
    bool connected;
    std::string phrase;
    bool connect_phase;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false, "connect timed out", true},
      {CURLE_OPERATION_TIMEDOUT, true, "timed out", false},
      {CURLE_SSL_CONNECT_ERROR, false, "tls handshake", false},
  };
  for (const auto& c : cases) {
    curl::TransferFailure failure{c.code, 0, "detail"};
    failure.connected = c.connected;
    const auto error = curl::classify_failure(failure, "https://auth.example.test/token?grant=x");
    EXPECT_TRUE(error.message.starts_with("error sending request for url (https://auth.example.test/token): "))
        << error.message;
    EXPECT_NE(error.message.find(c.phrase + ": detail"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("connect timed out") != std::string::npos, c.connect_phase) << error.message;
  }
}

}  // namespace
}  // namespace corvane
