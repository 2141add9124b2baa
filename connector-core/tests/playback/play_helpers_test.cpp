// Small rules of the play commands: text shortening, SOAP error classes, the UNC share code,
// the start-offset URL rewrite, the Seek body, the seek road, the post-play seek and the
// bounded state lock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "model/device_profile_table.hpp"
#include "playback/pause_seek_apply.hpp"
#include "playback/play_file_probe.hpp"
#include "playback/playback_diag.hpp"
#include "playback/post_play_seek.hpp"
#include "playback/transport_state_lock.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/scripted_play_wire.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::commands {
namespace {

using namespace std::chrono_literals;
using play_test::ScriptedRenderer;

TEST(PlaybackDiag, shortening_and_classes) {
  const std::string long_text(130, 'a');
  EXPECT_EQ(playback_diag_trunc(long_text, 120), "..." + std::string(117, 'a'));
  EXPECT_EQ(playback_diag_trunc("  short  ", 120), "short");
  EXPECT_EQ(playback_diag_trunc(std::string(120, 'b'), 120), std::string(120, 'b'));
  // A multi-byte character at the cut is not split.
  const std::string accented = "x" + std::string(10, 'y') + "\u00e9tude";
  const std::string cut = playback_diag_trunc(accented, 8);
  EXPECT_LE(cut.size(), 8u);
  EXPECT_EQ(cut, "...tude");
  EXPECT_EQ(classify_soap_error("request TIMED OUT"), "timeout");
  EXPECT_EQ(classify_soap_error("SOAP error 500"), "soap_error");
  EXPECT_EQ(classify_play_local_file_error("//nas/music/a.flac", "File access error: x (os error 53)"),
            "network_share_unreachable");
  EXPECT_EQ(classify_play_local_file_error("/mnt/nas/a.flac", "File access error: x (os error 53)"),
            "File access error: x (os error 53)");
}

TEST(PauseSeek, start_offset_rewrite_table) {
  struct Case {
    const char* uri;
    std::uint32_t seconds;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/stream/abc/123/ff", 90, "/stream/abc/123/ff?start=90"},
      {"/s?token=a&start=30", 90, "/s?token=a&start=90"},
      {"/s?START=5", 7, "/s?start=7"},
      {"/s?start&x=1#t", 7, "/s?x=1&start=7#t"},
      {"/s?startx=1", 7, "/s?startx=1&start=7"},
      {"/s?a=1&&b=2", 7, "/s?a=1&&b=2&start=7"},
  };
  for (const auto& c : cases) EXPECT_EQ(pause_seek::uri_with_start_offset(c.uri, c.seconds), c.expected) << c.uri;
  EXPECT_EQ(pause_seek_apply::rel_time_target(3725), "01:02:05");
  EXPECT_EQ(pause_seek_apply::rel_time_target(360000), "100:00:00");
  EXPECT_TRUE(pause_seek::soap_error_is_http_500("SOAP error 500 Internal Server Error"));
  EXPECT_FALSE(pause_seek::soap_error_is_http_500("timed out"));
}

std::shared_ptr<app_state_lock::AppStateLock> state_with(const std::string& id, const std::string& manufacturer,
                                                        std::optional<std::string> last_uri) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  renderer::Renderer record;
  record.id = id;
  record.name = "Den";
  record.manufacturer = manufacturer;
  record.control_url = "http://192.0.2.10/c";
  record.last_uri = std::move(last_uri);
  (*state->lock())->renderers[id] = record;
  return state;
}

TEST(PauseSeek, seek_retries_then_an_http_500_gets_the_offset_refused_without_a_reset) {
  ScriptedRenderer transient;
  transient.always_fail("Seek", "timed out");
  const auto state = state_with("r", "Acme", "http://10.0.0.1:8888/stream/s/t/1");
  const Status failed = pause_seek_apply::apply_upnp_seek(transient.wire(), state, "r", "192.0.2.10", 90);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "timed out");
  EXPECT_EQ(transient.count("Seek"), 3);
  EXPECT_EQ(transient.now_ms(), 1000u);

  ScriptedRenderer refusing;
  refusing.always_fail("Seek", "SOAP error 500 Internal Server Error");
  const Status refused = pause_seek_apply::apply_upnp_seek(refusing.wire(), state, "r", "192.0.2.10", 90);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("start offset not applied"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refusing.count("Seek"), 1);
  EXPECT_EQ(refusing.count("SetAVTransportURI"), 0);

  const auto no_uri = state_with("r", "Quentra", std::nullopt);
  (*no_uri->lock())->renderers["r"].model = "Network Player";
  const Status missing = pause_seek_apply::apply_upnp_seek(refusing.wire(), no_uri, "r", "192.0.2.10", 90);
  EXPECT_EQ(missing.error().message, "Seek failed and no last URI for offset reset");
}

TEST(PostPlaySeek, small_offsets_send_nothing_and_a_transition_is_waited_out) {
  ScriptedRenderer idle;
  const auto plain = device_profile::match_device_profile(
      {.manufacturer = "Acme", .model = "Box", .name = "Den", .id = {}});
  post_play_seek::post_play_seek_if_settled(idle.wire(), 1, "http://x/c", plain, "Den");
  post_play_seek::post_play_seek_if_settled(idle.wire(), 90, "", plain, "Den");
  EXPECT_TRUE(idle.sent().empty());

  ScriptedRenderer busy;
  busy.state_from(0, "TRANSITIONING");
  busy.state_from(1200, "PLAYING");
  busy.answers("Seek", {"SOAP error 500", "SOAP error 500"});
  post_play_seek::post_play_seek_if_settled(busy.wire(), 3725, "http://x/c", plain, "Den");
  EXPECT_EQ(busy.count("Seek"), 3);
  const auto sent = busy.sent();
  EXPECT_NE(sent.back().arguments.find("<Target>01:02:05</Target>"), std::string::npos);
  EXPECT_GE(sent.back().at_ms, 1200u);
}

TEST(TransportStateLock, a_held_state_gives_the_holder_error_after_the_deadline) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    auto guard = state->lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  auto refused = lock_state_for_transport(*state, 200ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  release.set_value();
  holder.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "AppState lock timeout \u2014 transport path blocked on main-thread state holder (thread="))
      << refused.error().message;
  EXPECT_GE(waited, 200ms);
  EXPECT_TRUE(lock_state_for_transport(*state, 200ms));
}

TEST(TransportStateLock, a_holder_that_finishes_within_the_deadline_is_waited_for) {
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  std::promise<void> held;
  std::thread holder([&] {
    auto guard = state->lock();
    held.set_value();
    std::this_thread::sleep_for(100ms);
  });
  held.get_future().wait();
  EXPECT_TRUE(lock_state_for_transport(*state, 2000ms));
  holder.join();
}

}  // namespace
}  // namespace corvane::commands
