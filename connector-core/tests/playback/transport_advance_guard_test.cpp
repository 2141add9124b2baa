#include "playback/transport_advance_guard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/discovery_log_capture.hpp"

namespace corvane::transport_advance_guard {
namespace {

TEST(TransportAdvanceGuard, same_track_compares_sessions_then_normalised_forms) {
  struct Case {
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "  ", false},
      {"  ", "http://h/a", false},
      {"http://10.0.0.2:8888/stream/AbC/t1/100", "http://192.168.1.5:8890/stream/abc/t2/200", true},
      {"http://h/stream/abc/t1", "http://h/stream/abd/t1", false},
      {"http://h:8888/stream/abc/t1", "http://h/music/abc", false},
      {"http://h/p?b=2&a=1", "http://h/p/?A=1&b=2&token=zz&Signature=q", true},
      {"http://h/p?x=1", "http://h/p?x=2", false},
      {"http://h:80/p", "http://h/p", true},
      {"http://h:8080/p", "http://h/p", false},
      {"http://h/Music/A.flac", "http://h/music/a.flac", true},
      {"http://h/a.flac#one", "http://h/a.flac#two", true},
      {"http://h/p?v=a+b", "http://h/p?v=a%20b", true},
      {"  http://h/x  ", "http://h/x", true},
      {"https://cdn.example/t.flac?exp=1&sig=2", "https://CDN.example:443/t.flac?sig=9", true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(uri_same_track(test.first, test.second), test.same) << test.first << " | " << test.second;
    EXPECT_EQ(uri_same_track(test.second, test.first), test.same) << test.second << " | " << test.first;
  }
}

TEST(TransportAdvanceGuard, normalised_forms_and_session_ids) {
  EXPECT_EQ(normalize_stream_uri("HTTP://Host:80/Music/Track.FLAC/?token=x&B=2&a=1#frag"),
            "http://host/music/track.flac?a=1&b=2");
  EXPECT_EQ(normalize_stream_uri("Track/"), "track");
  EXPECT_EQ(normalize_stream_uri("http://user:pw@h/a/./b/../c"), "http://h/a/c");
  EXPECT_EQ(normalize_stream_uri("http://[FE80::1]:8080/x?b=1&b=0"), "http://[fe80::1]:8080/x?b=0&b=1");

  EXPECT_FALSE(proxy_session_id("http://h/stream"));
  EXPECT_FALSE(proxy_session_id("http://h/stream/"));
  EXPECT_EQ(proxy_session_id("http://h//STREAM//ID/x"), "id");
  EXPECT_FALSE(proxy_session_id("http://h/api/stream/x"));
  EXPECT_FALSE(proxy_session_id("not a url"));
}

TEST(TransportAdvanceGuard, suppression_reasons_and_evidence_lines) {
  EXPECT_EQ(parse_set_uri_suppressed_reason("ok: set_uri_suppressed=same_track_already_loaded"),
            "same_track_already_loaded");
  EXPECT_FALSE(parse_set_uri_suppressed_reason("set_uri_suppressed=:x"));
  EXPECT_EQ(parse_set_uri_suppressed_reason("set_uri_suppressed=a b"), "a");
  EXPECT_EQ(parse_set_uri_suppressed_reason("set_uri_suppressed=aset_uri_suppressed=b"), "a");
  EXPECT_FALSE(parse_set_uri_suppressed_reason("nothing here"));
  EXPECT_EQ(advance_guard_evidence("monitor_idle_exit_no_advance", "r1", "STOPPED", 1000, 2000, 3000, 4000),
            "monitor_idle_exit_no_advance renderer=r1 state=STOPPED position=1000 duration=2000 wall_elapsed=3000 "
            "since_play_uri=4000");
  EXPECT_EQ(SetUriAction::suppressed_because(kSameTrackAlreadyLoaded),
            (SetUriAction{true, "same_track_already_loaded"}));
}

TEST(TransportAdvanceGuard, beacons_carry_their_keys_and_the_text_log_its_line) {
  discovery_test::text_log_path();
  auto text = discovery_test::watch_text_log();
  auto beacons = discovery_test::watch_diagnostic_log();
  emit_set_uri_suppressed("r-guard", "same_track_already_loaded");
  emit_early_advance_suppressed("r-guard", "stall-watchdog", "stopped_without_progress", 1234);
  emit_advance_recovered("r-guard", "r-canonical", 2);
  EXPECT_EQ(text.lines_with("set_uri_suppressed reason=same_track_already_loaded renderer=r-guard state=- "
                            "position=0 duration=0 wall_elapsed=0 since_play_uri=0")
                .size(),
            1u);
  EXPECT_EQ(text.lines_with("early_advance_suppressed reason=stopped_without_progress renderer=r-guard "
                            "state=stall-watchdog position=0 duration=0 wall_elapsed=1234 since_play_uri=1234")
                .size(),
            1u);
  EXPECT_EQ(text.lines_with("[AdvanceGuard] advance_recovered renderer=r-guard canonical=r-canonical attempt=2").size(),
            1u);
  const auto early = beacons.lines_with("\"early_advance_suppressed\"");
  ASSERT_EQ(early.size(), 1u);
  const auto event = nlohmann::json::parse(early[0]);
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["cat"], "transport");
  EXPECT_EQ(event["data"]["wall_elapsed_ms"], 1234);
  EXPECT_TRUE(event["data"].contains("ctx"));
}

}  // namespace
}  // namespace corvane::transport_advance_guard
