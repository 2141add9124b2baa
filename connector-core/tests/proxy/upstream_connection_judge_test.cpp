// Where the proxy's upstream fetches may connect, against a hostile origin on a second machine
// whose redirects (and a name whose answer changes) point back at this computer: its loopback,
// its LAN addresses, IPv4 and IPv6, and the proxy's own loopback-only routes, on every road that
// fetches a session's upstream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/lan_address.hpp"
#include "proxy/listener.hpp"
#include "proxy/network_session_watch.hpp"
#include "proxy/sessions.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/tokens.hpp"
#include "support/counting_listener.hpp"
#include "support/dns_stand_in.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"
#include "support/tiny_https_server.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::proxy {
namespace {

using namespace testing;
using corvane::testing::CountingListener;
using proxy_session::ProxySession;

constexpr std::string_view kRefusedFetchBytes = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kOriginBody = "fLaC from the origin";

std::string origin_answer(std::string_view status_line, std::string_view headers, std::string_view body) {
  return fmt::format("{}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status_line, headers, body.size(), body);
}

// The hostile origin's answer to `path`: "/to/N" redirects to the N-th target, "/hop/N" first to
// "/to/N" on the origin itself (a chain whose first hop is fine), "/elsewhere" to its own track,
// which anything else is.
std::string hostile_answer(const std::string& path, const std::vector<std::string>& targets) {
  const auto index_after = [&](std::string_view prefix) { return std::stoul(path.substr(prefix.size())); };
  if (path.starts_with("/to/")) {
    return origin_answer("HTTP/1.1 302 Found", "Location: " + targets.at(index_after("/to/")) + "\r\n", "");
  }
  if (path == "/elsewhere") return origin_answer("HTTP/1.1 302 Found", "Location: /song.flac\r\n", "");
  if (path.starts_with("/hop/")) {
    return origin_answer("HTTP/1.1 302 Found", "Location: /to/" + std::to_string(index_after("/hop/")) + "\r\n", "");
  }
  return origin_answer("HTTP/1.1 200 OK", "Content-Type: audio/flac\r\n", kOriginBody);
}

std::string path_of_request(const std::string& request_head) {
  const auto start = request_head.find(' ') + 1;
  return request_head.substr(start, request_head.find(' ', start) - start);
}

class UpstreamJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lan_.available()) GTEST_SKIP() << "network namespaces need root";
    set_proxy_secret(std::vector<std::uint8_t>(32, 0x5a));
    context_ = std::make_shared<ProxyContext>();
    context_->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
    ListenerOptions options;
    options.bind_address = "127.0.0.1";
    options.first_port = 0;
    options.last_port = 0;
    auto bound = ProxyListener::bind(options, context_);
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    listener_ = std::move(*bound);
    ASSERT_TRUE(own_service_.listening());
    const std::string own = std::to_string(own_service_.port());
    const std::string proxy = std::to_string(listener_->port());
    targets_ = {
        "http://127.0.0.1:" + own + "/secret",
        "http://[::1]:" + own + "/secret",
        "http://0.0.0.0:" + own + "/secret",
        fmt::format("http://{}:{}/secret", OriginLan::kOwnAddress, own),
        fmt::format("http://[::ffff:{}]:{}/secret", OriginLan::kOwnAddress, own),
        fmt::format("http://[{}]:{}/secret", OriginLan::kOwnUniqueLocalAddress, own),
        fmt::format("http://[{}]:{}/secret", OriginLan::kOwnGlobalAddress, own),
        "http://localhost:" + own + "/secret",
        // The proxy's own routes that answer loopback only.
        "http://127.0.0.1:" + proxy + "/instance",
        "http://127.0.0.1:" + proxy + "/api/health",
        "http://127.0.0.1:" + proxy + "/api/catalog/albums",
        "http://127.0.0.1:" + proxy + "/api/catalog/stats",
    };
    // A name whose only answer is this computer's global IPv6 address.
    if (own_name_.available()) targets_.push_back("http://" + std::string(kOwnName) + ":" + own + "/secret");
  }

  void TearDown() override { listener_.reset(); }

  std::string add_session(ProxySession session) {
    const std::string id = "judged-" + std::to_string(next_id_++);
    (*context_->sessions->lock())[id] = std::move(session);
    return id;
  }

  std::string fetch(const std::string& id) const {
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    return get(listener_->port(), "/stream/" + id + "/" + generate_token(id, expiry) + "/" + std::to_string(expiry));
  }

  static constexpr std::string_view kOwnName = "own.corvane.test";

  OriginLan lan_;
  corvane::testing::DnsStandIn own_name_{lan_.test_side(), std::string(kOwnName),
                                         {std::string(OriginLan::kOwnGlobalAddress)}};
  CountingListener own_service_;
  std::shared_ptr<ProxyContext> context_;
  std::unique_ptr<ProxyListener> listener_;
  std::vector<std::string> targets_;
  inline static int next_id_ = 1;
};

// Every road that fetches a session's upstream, for every URL of this computer, IPv4 or IPv6,
// whether the first URL, a redirect (or a chain whose first hop is allowed, or an https origin
// that sends it to plain http) or a name leads there: the renderer gets a plain 502, not one
// byte of what the URL pointed at, the session's origin fetch is told as refused (the play then
// says the proxy does not fetch from that address), and nothing connected to this computer at
// all, not even at an address it took after the proxy had started.
TEST_F(UpstreamJudgeTest, a_url_of_this_computer_is_refused_on_every_road_before_any_byte) {
  OriginUpstream origin([&](int socket, const std::string& request) {
    send_all(socket, hostile_answer(path_of_request(request), targets_));
  }, lan_);
  const auto tls_made = corvane::testing::make_inside<corvane::testing::TinyHttpsServer>(
      lan_.origin_side(), [&](const std::string& path) { return hostile_answer(path, targets_); },
      std::string(OriginLan::kOriginAddress));
  const corvane::testing::TinyHttpsServer& tls_origin = *tls_made;
  ASSERT_TRUE(tls_origin.listening());
  const corvane::testing::TrustedCa trust(tls_origin.ca_file().string());

  const auto relay = [&](const std::string& url) { return add_session(ProxySession::https_network(url, "127.0.0.1")); };
  const auto conversion = [&](const std::string& url) {
    auto session = ProxySession::https_network(url, "127.0.0.1");
    session.network_delivery = proxy_session::RendererTranscode::FlacToWavLpcm;
    return add_session(std::move(session));
  };
  const auto group = [&](const std::string& url) {
    const std::string id = add_session(ProxySession::https_network(url, "127.0.0.1"));
    replace_multizone_buffer(*context_->sessions->lock(), id, std::make_shared<SharedUpstreamBuffer>(url));
    return id;
  };
  const struct {
    const char* road;
    std::function<std::string(const std::string&)> session_for;
    std::string origin_base;
    int clients;
  } roads[] = {
      {"relay", relay, origin.url(""), 1},
      {"relay of an https origin", relay, tls_origin.base(), 1},
      {"conversion", conversion, origin.url(""), 1},
      {"group stream", group, origin.url(""), 2},
  };
  for (const auto& road : roads) {
    for (std::size_t target = 0; target < targets_.size(); ++target) {
      const std::string index = std::to_string(target);
      // Sent there by the origin, by way of a hop that is allowed, or there from the start.
      for (const std::string& source :
           {road.origin_base + "/to/" + index, road.origin_base + "/hop/" + index, targets_[target]}) {
        SCOPED_TRACE(fmt::format("{}: {} to {}", road.road, source, targets_[target]));
        const std::string id = road.session_for(source);
        for (int client = 0; client < road.clients; ++client) EXPECT_EQ(fetch(id), kRefusedFetchBytes);
        const auto origin_fetch = origin_fetch_of(*context_->session_watches, id);
        ASSERT_TRUE(origin_fetch.has_value());
        EXPECT_EQ(origin_fetch->state, OriginFetch::State::Failed);
        EXPECT_TRUE(origin_fetch->failure.starts_with("upstream refused: ")) << origin_fetch->failure;
      }
    }
  }
  // A queued track's warm-up follows the same rule and keeps no final URL on this computer.
  for (std::size_t target = 0; target < targets_.size(); ++target) {
    SCOPED_TRACE(fmt::format("warm-up to {}", targets_[target]));
    const std::string id = relay(tls_origin.base() + "/hop/" + std::to_string(target));
    runtime::BackgroundTasks tasks;
    schedule_https_upstream_warm(tasks, context_->sessions, id, context_->lan_address);
    ASSERT_TRUE(ended_by_themselves(tasks));
    EXPECT_FALSE(context_->sessions->lock()->at(id).cached_upstream_url.has_value());
  }
  // An address this computer takes now, long after the judge first listed its addresses.
  const std::string taken = "2001:db8:77::1";
  ASSERT_EQ(std::system(("ip -n " + lan_.test_side().name() + " addr add " + taken + "/128 dev lo nodad").c_str()), 0);
  targets_.push_back(fmt::format("http://[{}]:{}/secret", taken, own_service_.port()));
  EXPECT_EQ(fetch(relay(origin.url("/to/" + std::to_string(targets_.size() - 1)))), kRefusedFetchBytes);
  EXPECT_EQ(fetch(relay(targets_.back())), kRefusedFetchBytes);
  // A redirect that stays off this computer is followed.
  const std::string followed = fetch(relay(origin.url("/elsewhere")));
  EXPECT_TRUE(followed.starts_with("HTTP/1.1 200 OK\r\n") && followed.ends_with(kOriginBody)) << followed;
  EXPECT_EQ(own_service_.connections(), 0);
}

// A name whose answer changes from one lookup to the next (TTL 0) is judged by the address the
// fetch connects to: the first fetch connects where the first answer points, and once the name
// points at this computer's loopback, or its own IPv6 address (AAAA), the fetch is refused
// without connecting there. (A check that looked the name up apart from the connection's own
// lookup passed the first answer and then connected to the second.)
TEST(UpstreamRebinding, a_name_is_judged_by_the_address_the_fetch_connects_to) {
  const struct {
    std::string second_answer;
    std::string refusal;
  } cases[] = {
      {"127.0.0.1", "resolves to 127.0.0.1, a loopback, link-local or unspecified address"},
      {std::string(OriginLan::kOwnUniqueLocalAddress),
       fmt::format("resolves to {}, an address of this computer", OriginLan::kOwnUniqueLocalAddress)},
      {std::string(OriginLan::kOwnGlobalAddress),
       fmt::format("resolves to {}, an address of this computer", OriginLan::kOwnGlobalAddress)},
  };
  for (const auto& [second_answer, refusal] : cases) {
    SCOPED_TRACE(second_answer);
    OriginLan lan;
    if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
    OriginUpstream origin([](int socket, const std::string&) {
      send_all(socket, origin_answer("HTTP/1.1 200 OK", "Content-Type: audio/flac\r\n", kOriginBody));
    }, lan);
    const std::string origin_port = origin.url("").substr(origin.url("").rfind(':') + 1);
    // The same port on this computer, where the second answer leads.
    CountingListener own_service(static_cast<std::uint16_t>(std::stoul(origin_port)));
    ASSERT_TRUE(own_service.listening());
    const std::string name = "rebind.corvane.test";
    corvane::testing::DnsStandIn dns(lan.test_side(), name, {std::string(OriginLan::kOriginAddress), second_answer});
    if (!dns.available()) GTEST_SKIP() << "this machine names no IPv4 name server to stand in for";

    const auto opener = http_client_upstream_opener(std::make_shared<LanAddress>());
    const std::string url = "http://" + name + ":" + origin_port + "/song.flac";
    auto first = opener(url, std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().message;
    std::string body;
    for (auto chunk = (*first)->next_chunk(); chunk.ok() && !chunk->empty(); chunk = (*first)->next_chunk()) {
      body += *chunk;
    }
    EXPECT_EQ(body, kOriginBody);

    const auto second = opener(url, std::nullopt);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "upstream refused: " + name + " " + refusal);
    EXPECT_EQ(own_service.connections(), 0);
    EXPECT_EQ(dns.lookups(), 2);
  }
}

}  // namespace
}  // namespace corvane::proxy
