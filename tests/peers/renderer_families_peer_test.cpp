// The BluOS play ladder, the KEF speakers' native volume and the cloud guidance against fake
// players, speakers and the fake cloud in a namespace: each ladder rung confirms on the player
// that only answers it and the player really fetches the stream; a player that never plays is
// an error; KEF reads and sets natively, misbehaving speakers fail within the limit and the
// volume road falls back after three failures; guidance makes a SOOD-only device playable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "fake_bluos_process.hpp"
#include "fake_cloud_process.hpp"
#include "fake_renderer_process.hpp"
#include "peer_process.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "renderers/guided_probes.hpp"
#include "renderers/kef/kef_w2_native.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "support/trusted_ca.hpp"
#include "model/device_profile_table.hpp"
#include "renderers/kef/kef_w2_volume.hpp"
#include "transport/transport_shared.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(BluOsPlayLadder, each_rung_confirms_on_the_player_that_answers_it_and_a_silent_one_is_an_error) {
  testing::NetnsSandbox sandbox("bsplay", {"10.89.0.1/24", "10.89.0.2/24", "10.89.0.3/24", "10.89.0.4/24",
                                           "10.89.0.5/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    const std::string body(64 * 1024, 'a');
    testing::TinyHttpServer stream(
        [&](const std::string&) -> std::optional<std::string> {
          return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        },
        "10.89.0.1");
    ASSERT_TRUE(stream.listening());
    const std::string url = "http://10.89.0.1:" + std::to_string(stream.port()) + "/stream/t0ken/track.flac?sig=s";
    struct Case {
      std::string address;
      std::string mode;
      std::string rung;  // the target of the request that started playback
    };
    const std::vector<Case> cases = {{"10.89.0.2", "", "/Play?url="},
                                     {"10.89.0.3", "url-only", "/Play?url="},
                                     {"10.89.0.4", "queue-only", "/Play"}};
    for (const auto& c : cases) {
      std::vector<std::string> arguments{"--bind", c.address};
      if (!c.mode.empty()) arguments.insert(arguments.end(), {"--mode", c.mode});
      FakeBluOsProcess player(arguments);
      ASSERT_NE(player.ready_field("port"), "");
      const auto played = bluesound::play_url({c.address, url, "Song & Co", "Artist", "Album", std::nullopt});
      EXPECT_TRUE(played) << c.mode << ": " << (played ? "" : played.error().message);
      const auto fetches = player.wait_for_fetches();
      ASSERT_EQ(fetches.size(), 1u) << c.mode;
      EXPECT_EQ(fetches[0]["url"], url);
      EXPECT_EQ(fetches[0]["bytes"], body.size());
      std::vector<std::string> targets;
      for (const auto& event : player.events("get")) targets.push_back(event["target"]);
      if (c.mode == "url-only") {
        EXPECT_NE(std::find(targets.begin(), targets.end(), "/Stop"), targets.end());
      }
      if (c.mode == "queue-only") {
        EXPECT_NE(std::find(targets.begin(), targets.end(), "/Clear"), targets.end());
        EXPECT_NE(std::find(targets.begin(), targets.end(), "/Play"), targets.end());
      }
    }
    FakeBluOsProcess stuck({"--bind", "10.89.0.5", "--mode", "stuck"});
    ASSERT_NE(stuck.ready_field("port"), "");
    bluesound::PlayLadderTiming quick;
    quick.poll_delays = {0ms, 100ms, 100ms};
    const auto never = bluesound::play_url({"10.89.0.5", url, "T", "", "", std::nullopt}, quick);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, bluesound::kPlayLadderFailed);
  });
}

TEST(KefNativeVolumePeer, reads_and_sets_natively_and_the_road_falls_back_after_three_failures) {
  testing::NetnsSandbox sandbox("kef", {"10.90.0.1/24", "10.90.0.2/24", "10.90.0.3/24", "10.90.0.4/24",
                                        "10.90.0.5/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    const auto speaker = [](const std::string& address, const std::string& mode) {
      return std::make_unique<FakeRendererProcess>(std::vector<std::string>{
          "--bind", address, "--no-ssdp", "--http-port", "80", "--kef", mode, "--name", "Desk " + mode});
    };
    auto ok = speaker("10.90.0.2", "ok");
    auto wrong = speaker("10.90.0.3", "wrong-shape");
    auto broken = speaker("10.90.0.4", "error500");
    auto hung = speaker("10.90.0.5", "hang");
    ASSERT_EQ(ok->location(), "http://10.90.0.2:80/description.xml");

    EXPECT_EQ(kef_w2_volume::get_volume("10.90.0.2").value(), 30);
    ASSERT_TRUE(kef_w2_volume::set_volume("10.90.0.2", 150));
    EXPECT_EQ(kef_w2_volume::get_volume("10.90.0.2").value(), 100);
    ASSERT_TRUE(kef_w2_volume::set_volume("10.90.0.2", 42));
    EXPECT_EQ(kef_w2_volume::get_volume("10.90.0.2").value(), 42);
    EXPECT_EQ(ok->status()["volume"], 42) << "the speaker's one volume";

    EXPECT_EQ(kef_w2_volume::get_volume("10.90.0.3").error().message,
              R"(KEF API: unexpected JSON shape: {"volume":12})");
    EXPECT_EQ(kef_w2_volume::get_volume("10.90.0.4").error().message, "KEF getData HTTP 500");
    EXPECT_EQ(kef_w2_volume::set_volume("10.90.0.4", 10).error().message, "KEF setData HTTP 500");
    const auto started = std::chrono::steady_clock::now();
    const auto hang = kef_w2_volume::get_volume("10.90.0.5");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(hang);
    EXPECT_TRUE(hang.error().message.starts_with("KEF getData send: ")) << hang.error().message;

    // The volume road through the native volume client: three failures switch the
    // speaker to its generic road; a success in between clears the count.
    kef_w2_volume::NativeKefVolumeClient listener;
    using kef_w2_volume::RouteOutcome;
    kef_w2_volume::NativeFailures failures;
    const auto w2 =
        device_profile::match_device_profile({.manufacturer = "KEF", .model = "LSX II", .name = "Desk", .id = {}});
    const auto route = [&failures, &listener, &w2](const std::string& id, const std::string& ip) {
      return kef_w2_volume::route_set_volume(failures, &listener, id, ip, w2, 20);
    };
    EXPECT_EQ(route("kef-ok", "10.90.0.2"), RouteOutcome::HandledNatively);
    EXPECT_EQ(route("kef-broken", "10.90.0.4"), RouteOutcome::NotHandled);
    EXPECT_EQ(route("kef-broken", "10.90.0.4"), RouteOutcome::NotHandled);
    EXPECT_FALSE(kef_w2_volume::native_fallback_active(failures, "kef-broken"));
    EXPECT_EQ(route("kef-broken", "10.90.0.4"), RouteOutcome::NotHandled);
    EXPECT_TRUE(kef_w2_volume::native_fallback_active(failures, "kef-broken"));
    const auto asked = broken->events("kef").size();
    EXPECT_EQ(route("kef-broken", "10.90.0.4"), RouteOutcome::NotHandled);
    EXPECT_EQ(broken->events("kef").size(), asked) << "no native attempt after the fallback";
  });
}

TEST(DeviceGuidancePeer, the_backend_makes_a_sood_only_device_playable_and_confirms_a_bluos_player) {
  testing::NetnsSandbox sandbox("guide", {"10.91.0.1/24", "10.91.0.2/24", "10.91.0.3/24", "10.91.0.4/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([] {
    FakeCloudProcess backend({"--api", "10.91.0.1", "--for", "Den=upnp", "--for", "Node=bluesound", "--for",
                                "Attic=not-json"});
    // A Roon Ready device whose UPnP side sits on its RAAT port, a port no table lists.
    FakeRendererProcess den({"--bind", "10.91.0.2", "--no-ssdp", "--http-port", "52333", "--name", "Den UPnP"});
    FakeBluOsProcess node({"--bind", "10.91.0.3", "--name", "Node"});
    ASSERT_TRUE(backend.ready()) << backend.ready_line();
    const testing::TrustedCa trust(backend.ca_file());
    ASSERT_NE(den.location(), "");
    ASSERT_NE(node.ready_field("port"), "");
    auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    const auto sood_record = [&](const std::string& id, const std::string& name, const std::string& ip,
                                 std::uint16_t port) {
      renderer::Renderer r;
      r.id = id;
      r.name = name;
      r.ip = ip;
      r.transport_type = "raat";
      r.raat_port = port;
      state->lock().value()->renderers.emplace(id, r);
    };
    sood_record("raat-den", "Den", "10.91.0.2", 52333);
    sood_record("raat-node", "Node", "10.91.0.3", 0);
    sood_record("raat-attic", "Attic", "10.91.0.4", 0);
    intelligence::ProbeOptions options;
    options.query.origin = backend.origin("api");
    for (const auto* id : {"raat-den", "raat-node", "raat-attic"}) {
      intelligence::background_intelligence_probe(id, state, options);
    }
    auto locked = state->lock();
    const auto& renderers = locked.value()->renderers;
    const auto& upgraded = renderers.at("raat-den");
    EXPECT_EQ(upgraded.control_url, "http://10.91.0.2:52333/AVTransport/control");
    EXPECT_TRUE(upgraded.can_play);
    EXPECT_EQ(upgraded.intelligence_transport, "upnp");
    const auto& bluos = renderers.at("raat-node");
    EXPECT_EQ(bluos.transport_type, "bluesound");
    EXPECT_TRUE(bluos.can_play);
    EXPECT_TRUE(bluos.control_url.empty());
    EXPECT_FALSE(renderers.at("raat-attic").can_play);
    EXPECT_FALSE(renderers.at("raat-attic").intelligence_match);
    EXPECT_EQ(backend.events("match").size(), 3u);
  });
}

}  // namespace
}  // namespace corvane
