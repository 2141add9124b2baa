// A play whose origin the proxy cannot fetch: the origin is named without credentials or
// path, the reason is the user's words, and the ladder waits for the proxy's verdict while the
// origin has yet to answer.
#include "playback/origin_failure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/time.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"
#include "support/origin_lan.hpp"
#include "support/proxy_test_support.hpp"
#include "support/scripted_play_wire.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::playback_strategy {
namespace {

TEST(OriginFailure, the_origin_is_scheme_host_and_port_only) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://10.0.0.9:9/refused.flac", "http://10.0.0.9:9"},
      {"https://cdn.example/a/b.flac?token=secret#x", "https://cdn.example"},
      {"http://user:pass@nas.local:8200/track.flac", "http://nas.local:8200"},
      {"http://[fe80::1]:8080?x=1", "http://[fe80::1]:8080"},
      {"no-scheme/track.flac", ""},
      {"http:///track.flac", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(OriginFailure, the_message_names_the_origin_and_is_not_retried_as_transient) {
  using State = proxy::OriginFetch::State;
  const struct {
    proxy::OriginFetch failed;
    const char* message;
  } cases[] = {
      {{State::Failed, "error sending request for url (http://10.0.0.9:9/x.flac): connection refused", false},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 cannot be reached (it refused the connection)."},
      {{State::Failed, "upstream timed out: no answer within 5 seconds", false},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 cannot be reached (no answer within 5 seconds)."},
      {{State::Failed, "upstream refused: 10.0.0.9 resolves to 127.0.0.1, a loopback, link-local or unspecified address", false},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 cannot be reached (the proxy does not fetch from "
       "that address)."},
      {{State::Failed, "fetch: response body too large", false},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 answered, but its track is larger than the proxy "
       "converts."},
      {{State::Failed, "HTTP 404 Not Found", true},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 refused it (HTTP 404 Not Found)."},
  };
  for (const auto& c : cases) {
    const std::string message = origin_failure_message("Kitchen", "http://10.0.0.9:9/x.flac?sig=abc", c.failed);
    EXPECT_EQ(message, c.message);
    EXPECT_NE(soap::classify_playback_error(message), soap::PlaybackErrorClass::Transient) << message;
  }
}

// The proxy's own fetch of an origin that redirects in a loop, or whose answer has a header
// line past the client's limit, reaches the play's message as what happened, whether the proxy
// relays the track or converts it to WAV.
TEST(OriginFailure, a_redirect_loop_and_an_over_long_header_reach_the_message_as_what_they_are) {
  using namespace proxy::testing;
  OriginLan lan;
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  OriginUpstream origin([](int socket, const std::string& request) {
    if (request.starts_with("GET /loop")) {
      send_all(socket, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    send_all(socket, "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(200 * 1024, 'a') +
                         "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfLaC");
  }, lan);
  proxy::set_proxy_secret(std::vector<std::uint8_t>(32, 0x3c));
  auto context = std::make_shared<proxy::ProxyContext>();
  context->sessions = std::make_shared<PoisonMutex<state::ProxySessionMap>>();
  proxy::ListenerOptions options;
  options.bind_address = "127.0.0.1";
  options.first_port = 0;
  options.last_port = 0;
  auto listener = proxy::ProxyListener::bind(options, context);
  ASSERT_TRUE(listener.ok()) << listener.error().message;

  const struct {
    const char* path;
    bool converts;
    const char* reason;
  } cases[] = {
      {"/loop.flac", false, "it redirected more than 10 times"},
      {"/loop.flac", true, "it redirected more than 10 times"},
      {"/long-header.flac", false, "its response header is too long"},
      {"/long-header.flac", true, "its response header is too long"},
  };
  int next_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.converts ? " converted" : " relayed"));
    auto session = proxy_session::ProxySession::https_network(origin.url(c.path), "127.0.0.1");
    if (c.converts) session.network_delivery = proxy_session::RendererTranscode::FlacToWavLpcm;
    const std::string id = "origin-words-" + std::to_string(next_id++);
    (*context->sessions->lock())[id] = std::move(session);
    const auto expiry = static_cast<std::uint64_t>(time::unix_seconds(std::chrono::system_clock::now()) + 3600);
    (void)get((*listener)->port(), "/stream/" + id + "/" + proxy::generate_token(id, expiry) + "/" + std::to_string(expiry));

    const auto fetched = proxy::origin_fetch_of(*context->session_watches, id);
    ASSERT_TRUE(fetched.has_value());
    ASSERT_EQ(fetched->state, proxy::OriginFetch::State::Failed);
    EXPECT_EQ(origin_failure_message("Kitchen", origin.url(c.path), *fetched),
              fmt::format("Cannot play to 'Kitchen': the track's source {} cannot be reached ({}).", origin.url(""), c.reason))
        << fetched->failure;
  }
}

TEST(OriginFailure, the_ladder_waits_for_a_pending_origin_and_takes_only_a_failure) {
  const std::string proxied = "http://192.0.2.1:8790/stream/origin-wait?token=t";
  const std::string session = "origin-wait";
  enum class Verdict { None, Answers, Fails };
  const struct {
    const char* name;
    bool fetched;
    Verdict verdict;
    std::uint64_t verdict_at;
    bool failed;
    std::uint64_t waited_ms;
  } cases[] = {
      {"never fetched", false, Verdict::None, 0, false, 0},
      {"failed already", true, Verdict::Fails, 0, true, 0},
      {"answered already", true, Verdict::Answers, 0, false, 0},
      {"fails while the ladder waits", true, Verdict::Fails, 2000, true, 2000},
      {"never judged", true, Verdict::None, 0, false, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy::NetworkSessionWatches watches;
    play_test::ScriptedRenderer renderer;
    if (c.fetched) proxy::note_origin_fetch_started(watches, session);
    const auto judge = [&] {
      if (c.verdict == Verdict::Answers) proxy::note_origin_fetch_answered(watches, session);
      if (c.verdict == Verdict::Fails) proxy::note_origin_fetch_failed(watches, session, "connection refused", false);
    };
    if (c.verdict_at == 0) judge();
    auto wire = renderer.wire();
    const auto sleep = wire.sleep;
    wire.sleep = [&, sleep](std::chrono::milliseconds delay, const play_wire::Cancellation& token) {
      const bool slept = sleep(delay, token);
      if (c.verdict_at != 0 && renderer.now_ms() == c.verdict_at) judge();
      return slept;
    };
    const auto failed = failed_origin_fetch(wire, watches, proxied);
    EXPECT_EQ(failed.has_value(), c.failed);
    EXPECT_EQ(renderer.now_ms(), c.waited_ms);
  }
  // A URL that is no stream of the proxy has no origin fetch to wait for.
  proxy::NetworkSessionWatches watches;
  play_test::ScriptedRenderer renderer;
  EXPECT_FALSE(failed_origin_fetch(renderer.wire(), watches, "http://10.0.0.9/x.flac").has_value());
}

}  // namespace
}  // namespace corvane::playback_strategy
