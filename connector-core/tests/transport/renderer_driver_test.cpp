#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/transport_kind.hpp"
#include "registry/renderer_registry.hpp"
#include "support/scripted_play_wire.hpp"
#include "support/transport_test_support.hpp"
#include "renderers/renderer_driver.hpp"
#include "transport/local_ownership.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_areas.hpp"
#include "transport/volume_commands.hpp"

namespace corvane::commands {
namespace {

using play_test::ScriptedRenderer;
using renderer::TransportKind;
using transport_test::put;
using transport_test::upnp_renderer;

// Records what the exclusive output and the BluOS players are told; every request succeeds.
class DriverRecordingListener : public transport::ExclusiveOutputControl, public bluesound::BluosControl {
 public:
  Status exclusive_pause() override { return record("exclusive_pause"); }
  Status exclusive_resume() override { return record("exclusive_resume"); }
  Status exclusive_stop() override { return record("exclusive_stop"); }
  transport::ExclusivePlaybackState exclusive_state() override { return {}; }
  std::optional<std::string> take_pending_open_report() override { return std::nullopt; }
  std::optional<std::string> take_zone_badge_reason() override { return std::nullopt; }
  Status bluos_http_get(const std::string& url) override { return record("bluos_http_get " + url); }
  Status bluos_stop(const std::string& ip) override { return record("bluos_stop " + ip); }
  Status bluos_seek(const std::string& ip, std::uint32_t seconds) override {
    return record("bluos_seek " + ip + " " + std::to_string(seconds));
  }
  Result<std::optional<std::uint8_t>> bluos_status_volume(const std::string& ip, std::chrono::milliseconds) override {
    (void)record("bluos_status_volume " + ip);
    return std::optional<std::uint8_t>();
  }
  Status bluos_set_volume(const std::string& ip, std::uint8_t volume) override {
    return record("bluos_set_volume " + ip + " " + std::to_string(volume));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A state whose exclusive output and BluOS players are `listener`.
std::shared_ptr<app_state_lock::AppStateLock> driver_state_of(const std::shared_ptr<DriverRecordingListener>& listener) {
  return transport_test::make_state(std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{.exclusive_output = listener, .bluos = listener}));
}

renderer::Renderer renderer_of(std::string transport_type) {
  auto r = upnp_renderer("zone");
  r.ip = "10.0.0.9";
  r.transport_type = std::move(transport_type);
  return r;
}

renderer::Renderer playlist_only_renderer() {
  auto r = renderer_of("openhome");
  r.control_url.clear();
  r.openhome_playlist_url = "http://10.0.0.9:49152/Playlist/control";
  return r;
}

TEST(RendererDriver, each_transport_type_text_names_its_kind_and_its_driver) {
  struct Case {
    std::string_view text;
    TransportKind kind;
    std::string_view driver;
    // Only the texts that name a kind; keep-alive supervision tells "upnp" from unknown texts.
    std::optional<TransportKind> named;
  };
  const Case cases[] = {
      {"upnp", TransportKind::upnp, "UPnP", TransportKind::upnp},
      {"openhome", TransportKind::openhome, "OpenHome", TransportKind::openhome},
      {"raat", TransportKind::raat, "RAAT", TransportKind::raat},
      {"bluesound", TransportKind::bluesound, "BluOS", TransportKind::bluesound},
      {"local-native", TransportKind::local_native, "local exclusive output", TransportKind::local_native},
      // Texts the commands never knew stay on the UPnP road, as they always were.
      {"", TransportKind::upnp, "UPnP", std::nullopt},
      {"usb", TransportKind::upnp, "UPnP", std::nullopt},
      {"Bluesound", TransportKind::upnp, "UPnP", std::nullopt},
      {"UPnP", TransportKind::upnp, "UPnP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(renderer::transport_kind_from(c.text), c.kind);
    EXPECT_EQ(renderer::named_transport_kind(c.text), c.named);
    EXPECT_EQ(renderer_driver::driver_for(c.kind).name(), c.driver);
  }
}

TEST(RendererDriver, each_command_reaches_the_driver_of_the_renderers_kind) {
  using Command = std::function<Status(const SharedState&, const play_wire::PlayWire&)>;
  const Command do_stop = [](const SharedState& s, const play_wire::PlayWire& w) { return stop(s->transport(), s->playback().control_url_network(), s, "zone", w); };
  const Command do_pause = [](const SharedState& s, const play_wire::PlayWire& w) { return pause(s->transport(), s->playback().control_url_network(), s, "zone", w); };
  const Command do_play = [](const SharedState& s, const play_wire::PlayWire& w) { return play(s->transport(), s->playback().diagnostics(), s->playback().control_url_network(), s, "zone", w); };
  const Command do_seek = [](const SharedState& s, const play_wire::PlayWire& w) { return seek(s->transport(), s->playback().control_url_network(), s, "zone", 42, w); };
  // The resume road's seek back, and the stop of a renderer giving the music up to the local output.
  const Command do_seek_back = [](const SharedState& s, const play_wire::PlayWire& w) {
    return transport_seek(s->transport(), s->playback().control_url_network(), s, "zone", 42, w);
  };
  const Command do_hand_over = [](const SharedState& s, const play_wire::PlayWire& w) -> Status {
    if (auto locked = s->lock()) (*locked)->active_renderer_id = "zone";
    stop_active_network_for_local_ownership(s->transport(), s, w);
    return {};
  };
  struct Case {
    std::string_view label;
    renderer::Renderer renderer;
    Command command;
    std::vector<std::string> listener_calls;
    std::vector<std::string> soap_actions;
  };
  const std::vector<Case> cases = {
      {"local stop", renderer_of("local-native"), do_stop, {"exclusive_stop"}, {}},
      {"local pause", renderer_of("local-native"), do_pause, {"exclusive_pause"}, {}},
      {"local play", renderer_of("local-native"), do_play, {"exclusive_resume"}, {}},
      {"bluos stop", renderer_of("bluesound"), do_stop, {"bluos_stop 10.0.0.9"}, {}},
      {"bluos pause", renderer_of("bluesound"), do_pause, {"bluos_http_get http://10.0.0.9:11000/Pause"}, {}},
      {"bluos play", renderer_of("bluesound"), do_play, {"bluos_http_get http://10.0.0.9:11000/Play"}, {}},
      {"bluos seek", renderer_of("bluesound"), do_seek, {"bluos_seek 10.0.0.9 42"}, {}},
      {"playlist stop", playlist_only_renderer(), do_stop, {}, {"Stop"}},
      {"playlist pause", playlist_only_renderer(), do_pause, {}, {"Pause"}},
      {"playlist play", playlist_only_renderer(), do_play, {}, {"Play"}},
      {"playlist seek", playlist_only_renderer(), do_seek, {}, {"SeekSecondAbsolute"}},
      {"upnp stop", renderer_of("upnp"), do_stop, {}, {"Stop"}},
      {"openhome with AVTransport stop", renderer_of("openhome"), do_stop, {}, {"Stop"}},
      {"raat face stop", renderer_of("raat"), do_stop, {}, {"Stop"}},
      {"bluos seek back", renderer_of("bluesound"), do_seek_back, {"bluos_seek 10.0.0.9 42"}, {}},
      {"upnp seek back", renderer_of("upnp"), do_seek_back, {}, {"Seek"}},
      {"bluos hand over", renderer_of("bluesound"), do_hand_over, {"bluos_stop 10.0.0.9"}, {}},
      {"upnp hand over", renderer_of("upnp"), do_hand_over, {}, {"Stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    const auto listener = std::make_shared<DriverRecordingListener>();
    const auto state = driver_state_of(listener);
    put(*state, c.renderer);
    ScriptedRenderer wire;
    ASSERT_TRUE(c.command(state, wire.wire()));
    EXPECT_EQ(listener->calls(), c.listener_calls);
    EXPECT_EQ(wire.actions(), c.soap_actions);
  }
}

TEST(RendererDriver, each_volume_command_reaches_the_driver_of_the_renderers_kind) {
  using Command = std::function<Result<std::uint8_t>(const SharedState&, const play_wire::PlayWire&)>;
  const Command do_get = [](const SharedState& s, const play_wire::PlayWire& w) {
    return get_volume(s->transport(), s, "zone", w);
  };
  const Command do_set = [](const SharedState& s, const play_wire::PlayWire& w) -> Result<std::uint8_t> {
    if (auto set = execute_volume(s->transport(), s, "zone", 42, w); !set) return std::move(set).error();
    return std::uint8_t{42};
  };
  auto without_volume_road = renderer_of("upnp");
  without_volume_road.volume_url.clear();
  struct Case {
    std::string_view label;
    renderer::Renderer renderer;
    Command command;
    std::vector<std::string> listener_calls;
    std::vector<std::string> soap_actions;
    std::string error;  // empty: the command answers 42
  };
  const std::vector<Case> cases = {
      {"bluos get", renderer_of("bluesound"), do_get, {"bluos_status_volume 10.0.0.9"}, {},
       "No <volume> tag in /Status for 10.0.0.9"},
      {"bluos set", renderer_of("bluesound"), do_set, {"bluos_set_volume 10.0.0.9 42"}, {}, ""},
      {"local set", renderer_of("local-native"), do_set, {}, {},
       "Volume control is not available for local output device 'Living Room'"},
      {"upnp set without a road", without_volume_road, do_set, {}, {},
       "No volume control path for renderer 'Living Room' (empty volume URL)"},
      {"upnp get", renderer_of("upnp"), do_get, {}, {"GetVolume"}, ""},
      {"openhome get", renderer_of("openhome"), do_get, {}, {"GetVolume"}, ""},
      {"raat face get", renderer_of("raat"), do_get, {}, {"GetVolume"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    const auto listener = std::make_shared<DriverRecordingListener>();
    const auto state = driver_state_of(listener);
    put(*state, c.renderer);
    ScriptedRenderer wire;
    wire.volumes({42});
    const auto answered = c.command(state, wire.wire());
    if (c.error.empty()) {
      ASSERT_TRUE(answered) << answered.error().message;
      EXPECT_EQ(*answered, 42);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().message, c.error);
    }
    EXPECT_EQ(listener->calls(), c.listener_calls);
    EXPECT_EQ(wire.actions(), c.soap_actions);
  }
}

// A RAAT device that stopped answering on its known port: the read finds the port it answers on
// now, reads there, and the record keeps the new port for the next command.
TEST(RendererDriver, a_raat_read_that_cannot_connect_finds_the_new_port_and_the_record_keeps_it) {
  class MovedRaatDevice final : public raat::RaatControl {
   public:
    Result<std::uint8_t> raat_get_volume(const raat_code_signing::SharedCodeSigningRecords&, const std::string&,
                                         std::uint16_t port) override {
      asked.push_back(port);
      if (port == 9100) return std::uint8_t{61};
      return fail("connection refused");
    }
    Status raat_set_volume(const raat_code_signing::SharedCodeSigningRecords&, const std::string&, std::uint16_t,
                           std::uint8_t) override {
      return fail("not asked");
    }
    std::optional<std::uint16_t> raat_discover_port(const raat_code_signing::SharedCodeSigningRecords&,
                                                    const std::string&) override {
      return 9100;
    }
    std::vector<std::uint16_t> asked;
  };
  const auto device = std::make_shared<MovedRaatDevice>();
  const auto state = transport_test::make_state(std::make_shared<transport::TransportAreas>(
      transport_events::no_event_roads(), std::make_shared<transport_tasks::TaskRuntime>(),
      transport::TransportAreas::Parts{.raat = device}));
  auto r = renderer_of("raat");
  r.raat_port = 9000;
  put(*state, r);
  ScriptedRenderer wire;
  const auto read = get_volume(state->transport(), state, "zone", wire.wire());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, 61);
  EXPECT_EQ(device->asked, (std::vector<std::uint16_t>{9000, 9100}));
  EXPECT_EQ(transport_test::record_of(*state, "zone").raat_port, std::optional<std::uint16_t>(9100));
  EXPECT_TRUE(wire.actions().empty()) << "the RAAT answer needs no UPnP read";
}

TEST(RendererDriver, the_local_exclusive_output_refuses_seek_without_a_request) {
  const auto listener = std::make_shared<DriverRecordingListener>();
  const auto state = driver_state_of(listener);
  put(*state, renderer_of("local-native"));
  ScriptedRenderer wire;
  const auto sought = seek(state->transport(), state->playback().control_url_network(), state, "zone", 42, wire.wire());
  ASSERT_FALSE(sought);
  EXPECT_EQ(sought.error().message, kLocalNativeSeekRefused);
  EXPECT_TRUE(listener->calls().empty());
  EXPECT_TRUE(wire.actions().empty());
}

// Each step the exclusive output took is at once the listening evidence of the active renderer
// (here another id than the command's target, whose own bookkeeping is apart); a step the player
// refused reports nothing.
TEST(RendererDriver, the_local_exclusive_output_reports_each_step_it_took_as_listening_evidence) {
  class RefusingPause final : public DriverRecordingListener {
   public:
    Status exclusive_pause() override { return refuse ? fail("No active exclusive playback") : Status{}; }
    bool refuse = true;
  };
  const auto listener = std::make_shared<RefusingPause>();
  const auto state = driver_state_of(listener);
  put(*state, renderer_of("local-native"));
  ScriptedRenderer wire;
  auto& evidence = state->transport().listening_evidence();
  evidence.set_active_renderer("listening");
  evidence.begin_listening_session("listening");
  const auto audible = [&] { return evidence.is_transport_audibly_playing("listening"); };
  ASSERT_TRUE(play(state->transport(), state->playback().diagnostics(), state->playback().control_url_network(), state, "zone", wire.wire()));
  EXPECT_TRUE(audible());
  EXPECT_FALSE(pause(state->transport(), state->playback().control_url_network(), state, "zone", wire.wire()));
  EXPECT_TRUE(audible()) << "a refused pause changes nothing";
  listener->refuse = false;
  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "zone", wire.wire()));
  EXPECT_FALSE(audible());
  ASSERT_TRUE(play(state->transport(), state->playback().diagnostics(), state->playback().control_url_network(), state, "zone", wire.wire()));
  EXPECT_TRUE(audible());
  ASSERT_TRUE(stop(state->transport(), state->playback().control_url_network(), state, "zone", wire.wire()));
  EXPECT_FALSE(audible());
}

TEST(RendererDriver, the_kind_is_computed_once_when_the_renderer_is_registered) {
  const auto listener = std::make_shared<DriverRecordingListener>();
  const auto state = driver_state_of(listener);
  put(*state, renderer_of("bluesound"));
  renderer_registry::after_renderer_inserted(state, "zone");
  // The text changes behind the registry's back; the registered kind still chooses the driver.
  state->lock().value()->renderers.at("zone").transport_type = "upnp";
  ScriptedRenderer wire;

  ASSERT_TRUE(pause(state->transport(), state->playback().control_url_network(), state, "zone", wire.wire()));

  EXPECT_EQ(listener->calls(), (std::vector<std::string>{"bluos_http_get http://10.0.0.9:11000/Pause"}));
  EXPECT_TRUE(wire.actions().empty());
}

TEST(RendererDriver, changing_the_transport_type_of_a_registered_record_changes_its_kind) {
  auto registered = renderer_of("upnp");
  renderer::register_transport_kind(registered);
  renderer::set_transport_type(registered, "bluesound");
  EXPECT_EQ(renderer::transport_kind_of(registered), TransportKind::bluesound);
  EXPECT_EQ(registered.transport_type, "bluesound");

  // A record the registry never saw answers the kind of its text.
  auto unregistered = renderer_of("upnp");
  unregistered.transport_type = "local-native";
  EXPECT_EQ(renderer::transport_kind_of(unregistered), TransportKind::local_native);
}

}  // namespace
}  // namespace corvane::commands
