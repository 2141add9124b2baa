#include <gtest/gtest.h>

#include "discovery/probe_requests.hpp"
#include "proxy/listener.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/stop_for_pause.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/transport_runtime.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using transport_test::make_state;
using transport_test::put;
using transport_test::upnp_renderer;

renderer::Renderer maker_renderer(std::string id, std::string session) {
  auto r = upnp_renderer(std::move(id), "Quentra Network Bridge");
  r.manufacturer = "Quentra";
  r.last_uri = "http://192.168.1.2:8888/stream/" + std::move(session) + "/token/1700000000";
  return r;
}

TEST(PauseCommand, families_are_chosen_by_transport_type_then_by_their_urls) {
  const auto state = make_state();
  auto openhome_only = upnp_renderer("pause-oh");
  openhome_only.control_url.clear();
  openhome_only.openhome_playlist_url = "http://192.168.1.40:49152/Playlist/control";
  auto both = upnp_renderer("pause-both");
  both.openhome_playlist_url = "http://192.168.1.40:49152/Playlist/control";
  put(*state, openhome_only);
  put(*state, both);
  ScriptedRenderer renderer;
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "pause-oh", renderer.wire()));
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "pause-both", renderer.wire()));
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"Pause", "Pause"}));
  // Without their monitors, the keepalive watches the paused renderers from now on.
  EXPECT_EQ(keepalive::probe_requests_of(*state).take(), (std::vector<std::string>{"pause-oh", "pause-both"}));
  const auto missing = pause(state->transport(), state->playback().control_url_network(), state, "pause-nobody", renderer.wire());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Renderer pause-nobody not found");
}

TEST(PauseCommand, a_stop_for_pause_renderer_gets_stop_with_its_position_latched_and_resumes_there) {
  const auto state = make_state();
  auto wiim = upnp_renderer("pause-wiim", "WiiM Mini");
  wiim.uses_stop_for_pause = true;
  wiim.last_uri = "http://cdn.example/track.flac";
  wiim.last_uri_metadata = "&lt;DIDL-Lite/&gt;";
  put(*state, wiim);
  ScriptedRenderer renderer;
  renderer.state_from(0, "PLAYING");
  renderer.rel_time_from(0, 42500);
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "pause-wiim", renderer.wire()));
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"GetPositionInfo", "Stop"}));

  ASSERT_TRUE(play(state->transport(), state->playback().diagnostics(), state->playback().control_url_network(), state, "pause-wiim", renderer.wire()));
  const auto sent = renderer.sent();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_EQ(sent[2].action, "SetAVTransportURI");
  EXPECT_NE(sent[2].arguments.find("<CurrentURI>http://cdn.example/track.flac</CurrentURI>"), std::string::npos);
  EXPECT_NE(sent[2].arguments.find("<CurrentURIMetaData>&lt;DIDL-Lite/&gt;</CurrentURIMetaData>"), std::string::npos);
  EXPECT_EQ(sent[3].action, "Play");
  int seeks = 0;
  for (const auto& action : sent) {
    if (action.action != "Seek") continue;
    ++seeks;
    EXPECT_NE(action.arguments.find("<Target>00:00:42</Target>"), std::string::npos);
  }
  EXPECT_EQ(seeks, 1) << "the read-back honours the latch";
  EXPECT_EQ(stop_for_pause::take_pause_position_ms(transport::runtime_of(*state).pause_positions, "pause-wiim"),
            std::nullopt);
}

TEST(PauseCommand, a_rygel_renderer_whose_pause_fails_gets_one_stop_in_that_attempt) {
  const auto state = make_state();
  auto rygel = upnp_renderer("pause-rygel");
  rygel.control_url = "http://192.168.1.40:49152/Rygel/AVTransport/control";
  put(*state, rygel);
  ScriptedRenderer renderer;
  renderer.answers("Pause", {"UPnP error: 501"});
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "pause-rygel", renderer.wire()));
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"Pause", "Stop"}));
}

TEST(PauseCommand, a_transition_fault_is_tried_three_times_one_second_apart_and_other_faults_once) {
  const auto state = make_state();
  put(*state, upnp_renderer("pause-701"));
  ScriptedRenderer renderer;
  renderer.always_fail("Pause", "UPnP error: 701");
  const auto busy = pause(state->transport(), state->playback().control_url_network(), state, "pause-701", renderer.wire());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "UPnP error: 701");
  EXPECT_EQ(renderer.count("Pause"), 3);
  EXPECT_EQ(renderer.now_ms(), 2000u);

  // A request that got no answer is sent once more on a refreshed control URL, and is no
  // transition fault though the renderer's port holds 701.
  const std::pair<const char*, int> others[] = {
      {"UPnP error: 402", 1},
      {"error sending request for url (http://192.168.1.40:37011/AVTransport/control): timed out", 2}};
  for (const auto& [fault, sent] : others) {
    ScriptedRenderer other;
    other.always_fail("Pause", fault);
    ASSERT_FALSE(pause(state->transport(), state->playback().control_url_network(), state, "pause-701", other.wire()));
    EXPECT_EQ(other.count("Pause"), sent) << fault;
  }
}

TEST(HoldPause, a_maker_renderer_whose_pause_fails_is_held_at_the_proxy_and_resumed_by_lifting_the_halt) {
  const auto state = make_state();
  put(*state, maker_renderer("hold-ok", "hold-session-1"));
  ScriptedRenderer renderer;
  renderer.always_fail("Pause", "UPnP error: 701");
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "hold-ok", renderer.wire()));
  const auto& halts = *proxy::runtime_of(*state).stream_halts;
  const auto& holds = state->transport().local_holds();
  EXPECT_TRUE(holds.is_active("hold-ok"));
  EXPECT_TRUE(halts.session_halt_requested("hold-session-1"));
  EXPECT_EQ(holds.probe_state("hold-ok"), local_hold_pause::SoapPauseProbe::Fails);
  const auto info = get_transport_info(state->transport().local_holds(), state, "hold-ok", renderer.wire());
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, local_hold_pause::kHeldPauseAnswer);
  EXPECT_EQ(info->size(), 143u);
  // The hold is this program's: another one asks the renderer itself.
  const auto other_program = make_state();
  put(*other_program, maker_renderer("hold-ok", "hold-session-1"));
  const auto asked = get_transport_info(other_program->transport().local_holds(), other_program, "hold-ok", renderer.wire());
  EXPECT_FALSE(asked && *asked == local_hold_pause::kHeldPauseAnswer);

  ASSERT_TRUE(play(state->transport(), state->playback().diagnostics(), state->playback().control_url_network(), state, "hold-ok", renderer.wire()));
  EXPECT_FALSE(holds.is_active("hold-ok"));
  EXPECT_FALSE(halts.session_halt_requested("hold-session-1"));
  EXPECT_EQ(holds.probe_state("hold-ok"), local_hold_pause::SoapPauseProbe::NotProbed);
  EXPECT_EQ(renderer.actions().back(), "Play");
}

TEST(HoldPause, a_stream_still_open_after_two_seconds_fails_the_pause_and_lifts_the_halt) {
  const auto state = make_state();
  put(*state, maker_renderer("hold-stuck", "hold-session-2"));
  ScriptedRenderer renderer;
  renderer.always_fail("Pause", "UPnP error: 701");
  auto& halts = *proxy::runtime_of(*state).stream_halts;
  auto open_stream = halts.begin_stream("hold-session-2");
  const auto paused = pause(state->transport(), state->playback().control_url_network(), state, "hold-stuck", renderer.wire());
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "pause_failed: proxy stream halt timed out");
  EXPECT_FALSE(state->transport().local_holds().is_active("hold-stuck"));
  EXPECT_FALSE(halts.session_halt_requested("hold-session-2"));
  EXPECT_GE(renderer.now_ms(), 2000u);
}

TEST(HoldPause, latched_positions_become_whole_seconds_from_one_second_on) {
  struct Case {
    std::optional<std::uint64_t> latched;
    std::optional<std::uint32_t> seconds;
  };
  const Case cases[] = {{999, std::nullopt}, {1000, 1}, {1999, 1}, {61999, 61}, {std::nullopt, std::nullopt}};
  local_hold_pause::LocalHolds holds;
  for (const auto& c : cases) {
    holds.hold("hold-latch", {"s", c.latched, nullptr});
    EXPECT_EQ(holds.latched_seek_seconds("hold-latch"), c.seconds);
    EXPECT_TRUE(holds.is_active("hold-latch"));
  }
}

TEST(StopForPause, the_latch_falls_back_to_the_last_sampled_position_and_is_taken_once) {
  ScriptedRenderer renderer;
  renderer.rel_time_from(0, 0);
  stop_for_pause::PausePositions positions;
  EXPECT_EQ(stop_for_pause::latch_pause_position_from_avt(positions, renderer.wire(), "latch-none", std::nullopt),
            std::nullopt);
  stop_for_pause::note_rel_time(positions, "latch-a", 17000);
  stop_for_pause::PausePositions other_program;
  EXPECT_EQ(stop_for_pause::latch_pause_position_from_avt(other_program, renderer.wire(), "latch-a", std::nullopt),
            std::nullopt)
      << "a position is noted in the program that sampled it";
  EXPECT_EQ(
      stop_for_pause::latch_pause_position_from_avt(positions, renderer.wire(), "latch-a", std::string("http://r/avt")),
      17000u);
  EXPECT_EQ(stop_for_pause::take_pause_position_ms(positions, "latch-a"), 17000u);
  EXPECT_EQ(stop_for_pause::take_pause_position_ms(positions, "latch-a"), std::nullopt);
  EXPECT_EQ(stop_for_pause::resume_seek::read_rel_time_ms(renderer.wire(), std::nullopt), 0u);
}

TEST(SeekCommand, the_local_output_says_it_cannot_seek_and_a_failed_seek_without_a_local_file_says_so) {
  const auto state = make_state();
  auto local = upnp_renderer("local-native:0123456789abcdef", "Built-in Output");
  local.transport_type = "local-native";
  put(*state, local);
  put(*state, upnp_renderer("seek-upnp"));
  ScriptedRenderer renderer;
  const auto refused = seek(state->transport(), state->playback().control_url_network(), state, "local-native:0123456789abcdef", 30, renderer.wire());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seek is not supported on the local exclusive output");
  EXPECT_TRUE(renderer.actions().empty());

  renderer.always_fail("Seek", "UPnP error: 710");
  const auto failed = seek(state->transport(), state->playback().control_url_network(), state, "seek-upnp", 3725, renderer.wire());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Seek failed and no local file session for fallback");
  ASSERT_FALSE(renderer.sent().empty());
  EXPECT_NE(renderer.sent().front().arguments.find("<Target>01:02:05</Target>"), std::string::npos);
}

// A renderer known only by its OpenHome playlist is resumed, sought and stopped through the
// playlist client, each success written as the client writes it.
TEST(OpenHomeCommands, resume_seek_and_stop_of_a_playlist_renderer_each_log_their_success) {
  const auto state = make_state();
  auto playlist = upnp_renderer("oh-only");
  playlist.control_url.clear();
  playlist.openhome_playlist_url = "http://192.168.1.41:49152/Playlist/control";
  put(*state, playlist);
  ScriptedRenderer renderer;
  const auto watch = discovery_test::watch_text_log();
  ASSERT_TRUE(play(state->transport(), state->playback().diagnostics(), state->playback().control_url_network(), state,
                   "oh-only", renderer.wire()));
  ASSERT_TRUE(seek(state->transport(), state->playback().control_url_network(), state, "oh-only", 30, renderer.wire()));
  ASSERT_TRUE(stop(state->transport(), state->playback().control_url_network(), state, "oh-only", renderer.wire()));
  EXPECT_EQ(renderer.actions(), (std::vector<std::string>{"Play", "SeekSecondAbsolute", "Stop"}));
  for (const std::string line : {"[OpenHome] Play → OK on http://192.168.1.41:49152/Playlist/control",
                                 "[OpenHome] SeekSecondAbsolute(30) → OK on http://192.168.1.41:49152/Playlist/control",
                                 "[OpenHome] Stop → OK on http://192.168.1.41:49152/Playlist/control"}) {
    EXPECT_EQ(watch.lines_with(line).size(), 1u) << line;
  }
}

TEST(StopCommand, stopping_the_current_zone_clears_it_even_when_the_stop_fails) {
  const auto state = make_state();
  put(*state, upnp_renderer("stop-zone"));
  {
    auto locked = state->lock();
    locked.value()->active_renderer_id = "stop-zone";
  }
  ScriptedRenderer renderer;
  renderer.always_fail("Stop", "UPnP error: 501");
  ASSERT_FALSE(stop(state->transport(), state->playback().control_url_network(), state, "stop-zone", renderer.wire()));
  EXPECT_EQ(renderer.count("Stop"), 1);
  auto locked = state->lock();
  EXPECT_EQ(locked.value()->active_renderer_id, std::nullopt);
}

TEST(TransportInfo, a_failed_poll_is_an_error_and_backs_the_renderer_off_then_asks_again) {
  const auto state = make_state();
  put(*state, upnp_renderer("info-a"));
  auto bluos = upnp_renderer("bluesound-192-168-1-9");
  bluos.transport_type = "bluesound";
  put(*state, bluos);
  ScriptedRenderer renderer;
  renderer.answers("GetTransportInfo", {"error sending request: timed out"});
  renderer.state_from(0, "PAUSED_PLAYBACK");
  EXPECT_FALSE(get_transport_info(state->transport().local_holds(), state, "info-a", renderer.wire()));
  const auto backed_off = get_transport_info(state->transport().local_holds(), state, "info-a", renderer.wire());
  ASSERT_FALSE(backed_off);
  EXPECT_NE(backed_off.error().message.find("backing off"), std::string::npos);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 1);

  const auto unknown = get_transport_info(state->transport().local_holds(), state, "info-nobody", renderer.wire());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Renderer info-nobody not found");
  const auto fixed = get_transport_info(state->transport().local_holds(), state, "bluesound-192-168-1-9", renderer.wire());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, kPlayingAnswer);
  EXPECT_EQ(renderer.count("GetTransportInfo"), 1);
}

TEST(SetUri, page_metadata_goes_out_only_as_well_formed_didl_escaped_once) {
  struct Case {
    std::string metadata;
    std::optional<std::string> escaped;
  };
  const Case cases[] = {
      {"", std::string()},
      {R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"><item id="1"><dc:title xmlns:dc="x">A &amp; B</dc:title></item></DIDL-Lite>)",
       R"(&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;&lt;item id=&quot;1&quot;&gt;&lt;dc:title xmlns:dc=&quot;x&quot;&gt;A &amp;amp; B&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;)"},
      {"&lt;DIDL-Lite&gt;&lt;/DIDL-Lite&gt;", "&lt;DIDL-Lite/&gt;"},
      {"</CurrentURIMetaData><InstanceID>9</InstanceID><CurrentURIMetaData>", std::nullopt},
      {"<html><body/></html>", std::nullopt},
      {"plain text", std::nullopt},
      {std::string(kMaxMetadataBytes + 1, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto escaped = escaped_didl_metadata(c.metadata);
    if (c.escaped) {
      ASSERT_TRUE(escaped) << c.metadata << ": " << escaped.error().message;
      EXPECT_EQ(*escaped, *c.escaped);
    } else {
      ASSERT_FALSE(escaped) << c.metadata;
      EXPECT_TRUE(escaped.error().message.starts_with("metadata is not well-formed DIDL-Lite")) << escaped.error().message;
    }
  }
}

TEST(SetUri, the_uri_is_escaped_and_refused_metadata_or_hosts_send_nothing) {
  const auto state = make_state();
  put(*state, upnp_renderer("set-uri"));
  ScriptedRenderer renderer;
  ASSERT_TRUE(set_uri(state, "set-uri", "http://cdn/a?x=1&y=2", "", renderer.wire()));
  ASSERT_EQ(renderer.sent().size(), 1u);
  EXPECT_NE(renderer.sent()[0].arguments.find("<CurrentURI>http://cdn/a?x=1&amp;y=2</CurrentURI>"), std::string::npos);
  ASSERT_FALSE(set_uri(state, "set-uri", "http://cdn/a", "<x>", renderer.wire()));
  EXPECT_EQ(renderer.sent().size(), 1u);
  for (const char* uri : {"http:/127.0.0.1:8080/a", "http:127.0.0.1:8080/a", "http://0x7f.1/a"}) {
    const auto refused = set_uri(state, "set-uri", uri, "", renderer.wire());
    ASSERT_FALSE(refused) << uri;
    EXPECT_TRUE(refused.error().message.starts_with("unsupported URI")) << refused.error().message;
  }
  EXPECT_EQ(renderer.sent().size(), 1u);
  // Another spelling of the scheme goes out as the URL the check read.
  ASSERT_TRUE(set_uri(state, "set-uri", "hTtP:/cdn/b", "", renderer.wire()));
  ASSERT_EQ(renderer.sent().size(), 2u);
  EXPECT_NE(renderer.sent()[1].arguments.find("<CurrentURI>http://cdn/b</CurrentURI>"), std::string::npos)
      << renderer.sent()[1].arguments;
}

}  // namespace
}  // namespace corvane::commands
