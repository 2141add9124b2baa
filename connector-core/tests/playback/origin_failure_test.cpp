// A play whose origin the proxy cannot fetch: the origin is named without credentials or
// path, the reason is the user's words, and the ladder waits for the proxy's verdict while the
// origin has yet to answer.
#include "playback/origin_failure.hpp"

#include <gtest/gtest.h>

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
      {{State::Failed, "HTTP 404 Not Found", true},
       "Cannot play to 'Kitchen': the track's source http://10.0.0.9:9 refused it (HTTP 404 Not Found)."},
  };
  for (const auto& c : cases) {
    const std::string message = origin_failure_message("Kitchen", "http://10.0.0.9:9/x.flac?sig=abc", c.failed);
    EXPECT_EQ(message, c.message);
    EXPECT_NE(soap::classify_playback_error(message), soap::PlaybackErrorClass::Transient) << message;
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
