#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/hash.hpp"
#include "model/device_profile_table.hpp"
#include "state/device_files.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "transport/commands_set_next_uri.hpp"
#include "transport/renderer_settings.hpp"
#include "transport/transport_info_commands.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_runtime.hpp"
#include "transport/transport_session.hpp"
#include "transport/volume_commands.hpp"
#include "transport/volume_fixed_after_set.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using transport_test::make_state;
using transport_test::put;
using transport_test::record_of;
using transport_test::upnp_renderer;
using transport_test::VirtualClock;
using namespace std::chrono_literals;

class WithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-transport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_dir_); }
  // A state whose per-device files live in this test's folder.
  std::shared_ptr<app_state_lock::AppStateLock> state_here() const {
    return make_state(transport::transport_without_parts(), home_dir_ / ".corvane");
  }
  std::string settings_file() const {
    std::ifstream in(home_dir_ / ".corvane" / "device_settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path home_dir_;
};

TEST(PollGate, a_failed_poll_backs_off_for_a_bounded_growing_time_and_a_success_ends_it) {
  transport_poll_gate::set_clock_for_tests(&VirtualClock::now);
  const std::string id = "gate-renderer";
  transport_poll_gate::PollGate gate;
  gate.mark_backoff("get_volume", id);
  EXPECT_TRUE(gate.backed_off("get_volume", id));
  EXPECT_FALSE(gate.backed_off("get_transport_info", id));
  VirtualClock::advance(10s);
  EXPECT_FALSE(gate.backed_off("get_volume", id));
  for (int i = 0; i < 10; ++i) gate.mark_backoff("get_volume", id);
  VirtualClock::advance(119s);
  EXPECT_TRUE(gate.backed_off("get_volume", id));
  VirtualClock::advance(1s);
  EXPECT_FALSE(gate.backed_off("get_volume", id)) << "never longer than two minutes";
  gate.mark_backoff("get_volume", id);
  gate.clear_renderer(id);
  EXPECT_FALSE(gate.backed_off("get_volume", id));
}

TEST(PollGate, the_back_offs_are_the_programs_that_built_the_state) {
  const auto first = transport_test::make_state();
  const auto second = transport_test::make_state();
  transport::runtime_of(*first).poll_gate.mark_backoff("get_volume", "gate-owned");
  EXPECT_TRUE(transport::runtime_of(*first).poll_gate.backed_off("get_volume", "gate-owned"));
  EXPECT_FALSE(transport::runtime_of(*second).poll_gate.backed_off("get_volume", "gate-owned"));
}

TEST(PollGate, the_volume_is_polled_only_where_a_road_exists) {
  using Facts = transport_poll_gate::VolumePollFacts;
  const auto profile = [](std::string_view manufacturer, std::string_view model, std::string_view name) {
    return device_profile::match_device_profile({.manufacturer = manufacturer, .model = model, .name = name, .id = {}});
  };
  const auto lyngdorf = profile("", "", "Lyngdorf TDAI");
  const auto kef_w2 = profile("KEF", "LS50 Wireless II", "Den");
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"LOCAL-NATIVE:0123456789abcdef", "upnp", "http://x", {}, {}}));
  EXPECT_TRUE(transport_poll_gate::has_volume_road(Facts{"local", "Local-Native", "http://x", {}, {}}));
  EXPECT_TRUE(transport_poll_gate::has_volume_road(Facts{"b", "BlueSound", "", {}, {}}));
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"n", "upnp", "", {}, {}}));
  EXPECT_TRUE(transport_poll_gate::has_volume_road(Facts{"r", "raat", "", 9200, {}}));
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"l", "upnp", "http://x", {}, lyngdorf}));
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"l", "raat", "", 9200, lyngdorf}));
  // A W2 speaker's native road counts until it has failed too often.
  EXPECT_TRUE(transport_poll_gate::has_volume_road(Facts{"k", "upnp", "", {}, kef_w2}));
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"k", "upnp", "", {}, kef_w2, true}));
  EXPECT_FALSE(transport_poll_gate::has_volume_road(Facts{"k", "upnp", "", {}, profile("KEF", "LS50 Wireless", "Den")}));
}

TEST(GetVolume, a_failed_read_is_an_error_and_the_next_read_asks_nobody_until_the_back_off_ends) {
  const auto state = make_state();
  put(*state, upnp_renderer("volume-read"));
  ScriptedRenderer renderer;
  renderer.volumes({35});
  const auto read = get_volume(state->transport(), state, "volume-read", renderer.wire());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 35);
  renderer.answers("GetVolume", {"UPnP error: 501"});
  EXPECT_FALSE(get_volume(state->transport(), state, "volume-read", renderer.wire()));
  const auto skipped = get_volume(state->transport(), state, "volume-read", renderer.wire());
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message, kVolumeUnavailable);
  EXPECT_EQ(renderer.count("GetVolume"), 2);
  EXPECT_FALSE(get_volume(state->transport(), state, "volume-nobody", renderer.wire()));
}

// A shell that records the names of the events it was handed.
class RecordingShell final : public transport::ShellEvents {
 public:
  void shell_emit(std::string_view event, const std::string&) override { emitted.emplace_back(event); }
  std::vector<std::string> emitted;
};

TEST(FixedVolume, two_zero_reads_after_a_set_mark_the_renderer_and_a_later_real_volume_clears_it) {
  const auto shell = std::make_shared<RecordingShell>();
  const auto state = make_state(std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{.shell = shell}));
  put(*state, upnp_renderer("fixed-a"));
  put(*state, upnp_renderer("fixed-late"));
  std::vector<std::string>& emitted = shell->emitted;

  ScriptedRenderer late;  // applies the volume after the first read
  late.volumes({0, 30});
  volume_fixed_after_set::read_back_after_set(state->transport(), state, late.wire(), "fixed-late", "http://r/rc", 30);
  EXPECT_FALSE(record_of(*state, "fixed-late").fixed_volume);

  ScriptedRenderer fixed;
  fixed.volumes({0});
  volume_fixed_after_set::read_back_after_set(state->transport(), state, fixed.wire(), "fixed-a", "http://r/rc", 30);
  EXPECT_TRUE(record_of(*state, "fixed-a").fixed_volume);
  EXPECT_EQ(emitted, std::vector<std::string>{"renderers-updated"});
  volume_fixed_after_set::read_back_after_set(state->transport(), state, fixed.wire(), "fixed-a", "http://r/rc", 40);
  EXPECT_EQ(emitted.size(), 1u) << "an unchanged mark publishes nothing";

  ScriptedRenderer recovered;
  recovered.volumes({25});
  ASSERT_TRUE(get_volume(state->transport(), state, "fixed-a", recovered.wire()));
  EXPECT_FALSE(record_of(*state, "fixed-a").fixed_volume);
  EXPECT_EQ(emitted.size(), 2u);
}

TEST(FixedVolume, a_polled_zero_after_a_non_zero_set_is_not_published) {
  std::vector<int> published;
  const auto publish = [&](std::string_view, std::uint8_t volume) { published.push_back(volume); };
  volume_fixed_after_set::LastUpnpVolumes last_set;
  volume_fixed_after_set::note_upnp_volume_set(last_set, "poll-a", 40);
  EXPECT_EQ(volume_fixed_after_set::maybe_emit_upnp_polled_volume(last_set, "poll-a", 0, std::nullopt, publish),
            std::nullopt);
  EXPECT_EQ(volume_fixed_after_set::maybe_emit_upnp_polled_volume(last_set, "poll-a", 40, std::nullopt, publish), 40);
  EXPECT_EQ(volume_fixed_after_set::maybe_emit_upnp_polled_volume(last_set, "poll-a", 40, 40, publish), 40);
  EXPECT_EQ(volume_fixed_after_set::maybe_emit_upnp_polled_volume(last_set, "poll-b", 0, 12, publish), 0);
  EXPECT_EQ(published, (std::vector<int>{40, 0}));
  ScriptedRenderer renderer;
  ASSERT_TRUE(volume_fixed_after_set::upnp_set_volume_soap(*transport::transport_without_parts(), nullptr, renderer.wire(), "cap-a", "", 150));
  ASSERT_EQ(renderer.sent().size(), 1u);
  EXPECT_EQ(renderer.sent()[0].action, "SetVolume");
  EXPECT_EQ(renderer.sent()[0].arguments,
            "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>100</DesiredVolume>");
}

TEST(TransportSession, the_token_is_the_hmac_of_the_label_minted_once_and_compared_exactly) {
  EXPECT_FALSE(transport_session::validate_transport_session_token(""));
  const std::vector<std::uint8_t> secret(32, 7);
  transport_session::init_transport_session_token(secret);
  const auto token = transport_session::transport_session_token();
  ASSERT_TRUE(token);
  const std::string key(secret.begin(), secret.end());
  EXPECT_EQ(*token, hash::to_hex(hash::hmac_sha256(key, transport_session::kTokenLabel)));
  EXPECT_EQ(transport_session::kTokenLabel.size(), 28u);
  transport_session::init_transport_session_token(std::vector<std::uint8_t>(32, 9));
  EXPECT_EQ(transport_session::transport_session_token(), token);
  EXPECT_TRUE(transport_session::validate_transport_session_token(*token));
  std::string upper = *token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(transport_session::validate_transport_session_token(upper));
  EXPECT_FALSE(transport_session::validate_transport_session_token(*token + "0"));
  EXPECT_FALSE(transport_session::validate_transport_session_token(token->substr(1)));
}

TEST_F(WithHome, gapless_off_withdraws_the_queued_track_from_the_renderer_and_saves_the_setting) {
  const auto state = state_here();
  auto r = upnp_renderer("gapless-a");
  r.avt_supports_set_next = true;
  r.queued_next_uri = "http://proxy/stream/next/t/e";
  put(*state, r);
  ScriptedRenderer renderer;
  auto list = set_renderer_gapless_enabled(state->playback().diagnostics(), state, "gapless-a", false, renderer.wire());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].gapless_enabled);
  EXPECT_FALSE(record_of(*state, "gapless-a").queued_next_uri);
  ASSERT_EQ(renderer.count("SetNextAVTransportURI"), 1);
  for (const auto& sent : renderer.sent()) {
    if (sent.action == "SetNextAVTransportURI") {
      EXPECT_EQ(sent.arguments, "<InstanceID>0</InstanceID><NextURI></NextURI><NextURIMetaData></NextURIMetaData>");
    }
  }
  EXPECT_NE(settings_file().find("\"gapless_enabled\": false"), std::string::npos) << settings_file();
  ASSERT_TRUE(set_renderer_gapless_enabled(state->playback().diagnostics(), state, "gapless-a", true, renderer.wire()));
  EXPECT_EQ(settings_file().find("gapless-a"), std::string::npos) << "a default entry is pruned";
  EXPECT_EQ(renderer.count("SetNextAVTransportURI"), 1);
}

TEST_F(WithHome, a_resync_delay_outside_the_allowed_values_counts_as_none) {
  const auto state = state_here();
  put(*state, upnp_renderer("resync-a"));
  ASSERT_TRUE(set_renderer_resync_delay(state, "resync-a", 250));
  EXPECT_EQ(record_of(*state, "resync-a").resync_delay_ms, 250u);
  EXPECT_NE(settings_file().find("resync-a"), std::string::npos);
  ASSERT_TRUE(set_renderer_resync_delay(state, "resync-a", 300));
  EXPECT_EQ(record_of(*state, "resync-a").resync_delay_ms, 0u);
  EXPECT_EQ(settings_file().find("resync-a"), std::string::npos);
  auto renamed = rename_renderer(state, "resync-a", "Kitchen");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(record_of(*state, "resync-a").custom_name, "Kitchen");
}

TEST(SetNextUri, a_network_track_is_queued_with_escaped_didl_of_item_2_after_the_post_play_delay) {
  const auto state = make_state();
  auto r = upnp_renderer("next-a");
  r.avt_supports_set_next = true;
  put(*state, r);
  ScriptedRenderer renderer;
  renderer.state_from(0, "PLAYING");
  SetNextUriRequest request;
  request.renderer_id = "next-a";
  request.uri = "http://cdn.example/next.flac?sig=abc";
  request.title = "Next & Last";
  request.artist = "Artist";
  request.album = "Album";
  request.format_id = 6;
  request.duration_secs = 200;
  ASSERT_TRUE(set_next_uri(state->playback().diagnostics(), state, request, renderer.wire()));
  EXPECT_EQ(renderer.now_ms(), 1500u) << "no Play recorded: the whole delay";
  std::string arguments;
  for (const auto& sent : renderer.sent()) {
    if (sent.action == "SetNextAVTransportURI") arguments = sent.arguments;
  }
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(arguments.find("&lt;item id=&quot;2&quot;"), std::string::npos) << arguments;
  EXPECT_NE(arguments.find("Next &amp;amp; Last"), std::string::npos) << arguments;
  EXPECT_EQ(arguments.find("<DIDL"), std::string::npos);
  const auto queued = record_of(*state, "next-a");
  EXPECT_EQ(queued.queued_next_source_uri, request.uri);
  EXPECT_EQ(queued.queued_next_title, "Next & Last");
  EXPECT_EQ(queued.queued_next_number_b, 200u);
}

TEST(SetNextUri, skips_and_refusals_leave_the_queued_track_as_it_was) {
  const auto state = make_state();
  auto off = upnp_renderer("next-off");
  off.avt_supports_set_next = true;
  off.gapless_enabled = false;
  put(*state, off);
  auto on = upnp_renderer("next-on");
  on.avt_supports_set_next = true;
  on.queued_next_uri = "http://earlier";
  put(*state, on);
  ScriptedRenderer renderer;
  SetNextUriRequest request;
  request.renderer_id = "next-off";
  request.uri = "http://cdn.example/next.flac";
  ASSERT_TRUE(set_next_uri(state->playback().diagnostics(), state, request, renderer.wire()));
  EXPECT_TRUE(renderer.actions().empty());

  request.renderer_id = "next-on";
  request.uri = "file:///etc/passwd";
  const auto outside = set_next_uri(state->playback().diagnostics(), state, request, renderer.wire());
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message.find("not inside a library source"), std::string::npos) << outside.error().message;
  request.uri = "http://cdn.example/next.flac";
  renderer.always_fail("SetNextAVTransportURI", "UPnP error: 714");
  EXPECT_FALSE(set_next_uri(state->playback().diagnostics(), state, request, renderer.wire()));
  EXPECT_EQ(record_of(*state, "next-on").queued_next_uri, "http://earlier");
}

TEST(SetNextUri, a_next_stream_on_a_host_only_address_in_any_spelling_reaches_no_renderer) {
  const auto state = make_state();
  auto r = upnp_renderer("next-guarded");
  r.avt_supports_set_next = true;
  r.queued_next_uri = "http://earlier";
  put(*state, r);
  for (const char* uri : {"http:/127.0.0.1:18081/next.flac", "http:127.0.0.1:18081/next.flac", "https:/[::1]/next.flac",
                          "http://2130706433/next.flac", "http://x@0x7f.1./next.flac"}) {
    SCOPED_TRACE(uri);
    ScriptedRenderer renderer;
    SetNextUriRequest request;
    request.renderer_id = "next-guarded";
    request.uri = uri;
    const auto queued = set_next_uri(state->playback().diagnostics(), state, request, renderer.wire());
    ASSERT_FALSE(queued);
    EXPECT_TRUE(queued.error().message.starts_with("unsupported URI")) << queued.error().message;
    for (const auto& sent : renderer.sent()) EXPECT_NE(sent.action, "SetNextAVTransportURI");
    EXPECT_EQ(record_of(*state, "next-guarded").queued_next_uri, "http://earlier");
  }
}

TEST(SetNextUri, a_next_stream_in_another_spelling_is_queued_as_the_url_the_check_read) {
  const auto state = make_state();
  auto r = upnp_renderer("next-spelled");
  r.avt_supports_set_next = true;
  put(*state, r);
  ScriptedRenderer renderer;
  SetNextUriRequest request;
  request.renderer_id = "next-spelled";
  request.uri = "HTTP:/cdn.example/next.flac";
  ASSERT_TRUE(set_next_uri(state->playback().diagnostics(), state, request, renderer.wire()));
  std::string arguments;
  for (const auto& sent : renderer.sent()) {
    if (sent.action == "SetNextAVTransportURI") arguments = sent.arguments;
  }
  EXPECT_NE(arguments.find("<NextURI>http://cdn.example/next.flac</NextURI>"), std::string::npos) << arguments;
  EXPECT_EQ(record_of(*state, "next-spelled").queued_next_source_uri, "http://cdn.example/next.flac");
}

}  // namespace
}  // namespace corvane::commands
