// The UPnP play sequence and transport queries over real HTTP against the fake renderer:
// the normal road, busy and wedged renderers, a URI that never loads, and renderers that
// answer badly or not at all. Waits of tens of seconds run on a clock that goes 20 times
// faster than the wall clock, so the ceilings are the real ones.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "state/app_state_lock.hpp"
#include "common/asio_runtime.hpp"
#include "common/http_client.hpp"
#include "fake_renderer_process.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "renderers/upnp/play_sequence.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::soap {
namespace {

using namespace std::chrono_literals;
using Kind = PlayConfirmOutcome::Kind;

constexpr int kTimeScale = 20;

// Failed actions write diagnostic events under the home folder; keep them out of the real one.
class PlaySequencePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    char pattern[] = "/tmp/corvane-play-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    temp_home_ = pattern;
    ::setenv("HOME", temp_home_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(temp_home_, ignored);
  }

  static std::vector<std::string> arguments(std::vector<std::string> extra, std::string bind = "127.0.0.1") {
    std::vector<std::string> all = {"--bind", std::move(bind), "--no-ssdp"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  static std::string base_of(const FakeRendererProcess& renderer) {
    const auto location = renderer.location();
    return location.substr(0, location.find("/description.xml"));
  }
  static nlohmann::json status_of(const std::string& base) {
    const auto answer = HttpClient().get(base + "/status");
    if (!answer) return {};
    return nlohmann::json::parse(answer->body, nullptr, false);
  }
  static int count_of(const std::string& base, const std::string& action) {
    return status_of(base)["action_counts"].value(action, 0);
  }
  static void configure(const std::string& base, const std::string& lines) {
    const auto answer = HttpClient().post(base + "/fake/behaviour", lines);
    ASSERT_TRUE(answer && answer->status == 200) << lines;
  }
  static void set_uri(const std::string& avt, const std::string& uri, const std::string& metadata = "") {
    const auto set = soap_action(avt, kAvTransportService, "SetAVTransportURI",
                                 build_argument_xml({{"InstanceID", "0"}, {"CurrentURI", uri},
                                                     {"CurrentURIMetaData", metadata}}));
    ASSERT_TRUE(set) << set.error().message;
  }

  // The play request's confirmation wait, reduced to what these tests need: a few samples
  // of the transport state, judged by the sequence's own classifier.
  static PlayConfirmOutcome sample_confirmation(const std::string& avt, int samples) {
    std::vector<ConfirmSample> seen;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto state = get_transport_state(avt);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      seen.push_back({static_cast<std::uint64_t>(elapsed.count()), state ? *state : "ERROR"});
      if (state && *state == "PLAYING") break;
    }
    const auto judged = classify_play_confirm_states(seen);
    switch (judged.kind) {
      case ConfirmClass::Kind::Playing: return {Kind::Confirmed, judged.state, judged.elapsed_ms};
      case ConfirmClass::Kind::StillTransitioning: return {Kind::StillTransitioning, "", judged.elapsed_ms};
      case ConfirmClass::Kind::Other: return {Kind::Rejected, judged.state, judged.elapsed_ms};
    }
    return {};
  }

  static PlaySequenceServices services(bool fast_clock) {
    PlaySequenceServices s;
    s.poll_transport_after_play = [](const std::string& avt, const RendererIdentity&, const std::string&) {
      return sample_confirmation(avt, 8);
    };
    s.network_session_transcode_failed = [](const std::string&) { return false; };
    s.schedule_incident_snapshot = [](std::string_view) {};
    if (fast_clock) {
      const auto origin = std::chrono::steady_clock::now();
      s.now = [origin] { return origin + (std::chrono::steady_clock::now() - origin) * kTimeScale; };
      s.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay / kTimeScale); };
    }
    return s;
  }

  static inline std::optional<std::string> saved_home_;
  static inline std::string temp_home_;
};

TEST_F(PlaySequencePeerTest, play_road_waits_for_the_load_plays_once_and_confirms) {
  FakeRendererProcess renderer(arguments({"--load-ms", "600", "--start-ms", "400"}));
  ASSERT_FALSE(renderer.location().empty());
  const auto base = base_of(renderer);
  const auto avt = base + "/AVTransport/control";
  const PlaySequence sequence(services(false));

  set_uri(avt, "http://127.0.0.1:9/stream/a.flac", "<DIDL-Lite><item><dc:title>A &amp; B</dc:title></item></DIDL-Lite>");
  EXPECT_EQ(get_transport_state(avt).value(), "TRANSITIONING");
  sequence.wait_for_uri_loaded(avt);
  EXPECT_EQ(get_transport_state(avt).value(), "STOPPED");
  ASSERT_TRUE(sequence.upnp_play_with_retry(avt));
  const auto confirmed = sequence.confirm_upnp_play_started(avt, "http://127.0.0.1:9/stream/a.flac", "", {});
  ASSERT_TRUE(confirmed) << confirmed.error().message;

  const auto position = get_position_info(avt);
  ASSERT_TRUE(position);
  EXPECT_EQ(position->track_uri, "http://127.0.0.1:9/stream/a.flac");
  // One level of escaping is undone: the title keeps the DIDL's own entity.
  EXPECT_EQ(position->title, "A & B");
  EXPECT_EQ(count_of(base, "Play"), 1);
  EXPECT_EQ(count_of(base, "SetAVTransportURI"), 1);
  EXPECT_EQ(count_of(base, "Stop"), 0);
}

TEST_F(PlaySequencePeerTest, faulted_play_fails_with_the_fault_and_classifies_as_a_upnp_fault) {
  FakeRendererProcess renderer(arguments({}));
  const auto base = base_of(renderer);
  const auto avt = base + "/AVTransport/control";
  set_uri(avt, "http://127.0.0.1:9/a.flac");
  for (const auto* code : {"701", "714", "716"}) {
    configure(base, std::string("reset\nfault-once=Play=") + code);
    const auto played = PlaySequence(services(false)).upnp_play_with_retry(avt);
    ASSERT_FALSE(played) << code;
    const auto& text = played.error().message;
    EXPECT_TRUE(text.starts_with("Play failed: SOAP error 500 Internal Server Error: ")) << text;
    EXPECT_EQ(parse_upnp_fault_fields(soap_error_response_body(text.substr(13))).error_code, code);
    EXPECT_EQ(classify_playback_error(text), PlaybackErrorClass::UpnpFault);
    EXPECT_FALSE(control_url::is_connect_level_soap_failure(text));
  }
  EXPECT_EQ(count_of(base, "Play"), 3);
}

TEST_F(PlaySequencePeerTest, transition_that_falls_back_to_stopped_is_recovered_with_stop_set_uri_and_play) {
  // The first Play's transition outlasts the confirmation's samples (about 0.9 s) with room
  // for a busy machine, so the confirmation ends on it still transitioning.
  FakeRendererProcess renderer(arguments({"--start-ms", "4000", "--reject-play"}));
  const auto base = base_of(renderer);
  const auto avt = base + "/AVTransport/control";
  const std::string uri = "http://127.0.0.1:9/stream/b.flac?x=1&y=2";
  set_uri(avt, uri);
  ASSERT_TRUE(soap_action(avt, kAvTransportService, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));
  // From here on the renderer behaves; the first Play is the one that fell over.
  configure(base, "reset");
  const auto confirmed = PlaySequence(services(false)).confirm_upnp_play_started(avt, uri, "", {});
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_EQ(status_of(base)["transport_state"], "PLAYING");
  EXPECT_EQ(status_of(base)["current_uri"], uri);
  EXPECT_EQ(count_of(base, "Stop"), 1);
  EXPECT_EQ(count_of(base, "SetAVTransportURI"), 2);
  EXPECT_EQ(count_of(base, "Play"), 2);
}

TEST_F(PlaySequencePeerTest, wedged_and_never_loading_renderers_end_in_the_busy_hold_exhaustion) {
  FakeRendererProcess wedged(arguments({"--wedge-plays", "1"}));
  const auto avt = base_of(wedged) + "/AVTransport/control";
  set_uri(avt, "http://127.0.0.1:9/a.flac");
  ASSERT_TRUE(soap_action(avt, kAvTransportService, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));
  const auto confirmed = PlaySequence(services(true)).confirm_upnp_play_started(avt, "http://127.0.0.1:9/a.flac", "", {});
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message, "device_error: transition_busy_hold exhausted after 30000ms (ceiling_ms=30000)");

  FakeRendererProcess never_loads(arguments({"--never-load"}));
  const auto base = base_of(never_loads);
  const auto never_avt = base + "/AVTransport/control";
  set_uri(never_avt, "http://127.0.0.1:9/b.flac");
  const PlaySequence sequence(services(true));
  sequence.wait_for_uri_loaded(never_avt);
  const auto played = sequence.upnp_play_with_retry(never_avt);
  ASSERT_FALSE(played);
  EXPECT_TRUE(played.error().message.starts_with("device_error: transition_busy_hold exhausted after 3"))
      << played.error().message;
  EXPECT_EQ(count_of(base, "Play"), 0);
}

TEST_F(PlaySequencePeerTest, bad_answers_and_silence_give_classified_errors_within_the_action_limit) {
  FakeRendererProcess renderer(arguments({}));
  const auto base = base_of(renderer);
  const auto avt = base + "/AVTransport/control";
  struct Case {
    const char* behaviour;
    const char* text;  // the whole error text, or a phrase in it
    bool whole;
    PlaybackErrorClass error_class;
  };
  const Case cases[] = {
      {"garble=GetTransportInfo=empty-500", "SOAP error 500 Internal Server Error: ", true, PlaybackErrorClass::SoapFault},
      {"garble=GetTransportInfo=not-xml", "Could not parse CurrentTransportState from response", true,
       PlaybackErrorClass::SoapFault},
      {"garble=GetTransportInfo=other-action", "Could not parse CurrentTransportState from response", true,
       PlaybackErrorClass::SoapFault},
      {"garble=GetTransportInfo=huge", "response body too large", false, PlaybackErrorClass::SoapFault},
      {"hang=GetTransportInfo", "timed out", false, PlaybackErrorClass::Transient},
  };
  for (const auto& c : cases) {
    configure(base, std::string("reset\n") + c.behaviour);
    const auto start = std::chrono::steady_clock::now();
    const auto state = get_transport_state(avt);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(state) << c.behaviour;
    const auto& text = state.error().message;
    if (c.whole) {
      EXPECT_EQ(text, c.text);
    } else {
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    EXPECT_EQ(classify_playback_error(text), c.error_class) << text;
    EXPECT_EQ(control_url::is_connect_level_soap_failure(text), c.error_class == PlaybackErrorClass::Transient) << text;
    // Bounded by the 3-second action limit, with room for a loaded machine.
    EXPECT_LT(took, 10s) << c.behaviour;
  }
}

TEST_F(PlaySequencePeerTest, silent_renderer_blocks_only_the_blocking_pool) {
  FakeRendererProcess renderer(arguments({"--hang", "GetTransportInfo"}));
  const auto avt = base_of(renderer) + "/AVTransport/control";
  runtime::Runtime rt(runtime::Options{.worker_threads = 1, .blocking_threads = 1, .name = "play-test"});
  std::promise<std::string> query_done;
  auto query_result = query_done.get_future();
  runtime::spawn(rt, "hung query", [&rt, &query_done, avt]() -> runtime::asio::awaitable<void> {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto query = [avt] { return get_transport_state(avt); };
    const auto state = co_await runtime::spawn_blocking(rt, std::move(query));
    query_done.set_value(state ? *state : state.error().message);
  });
  std::this_thread::sleep_for(200ms);
  std::promise<void> worker_ran;
  rt.post([&worker_ran] { worker_ran.set_value(); });
  EXPECT_EQ(worker_ran.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_NE(query_result.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(query_result.wait_for(10s), std::future_status::ready);
  EXPECT_NE(query_result.get().find("timed out"), std::string::npos);
  rt.shutdown();
}

TEST_F(PlaySequencePeerTest, get_volume_is_read_and_switched_off_after_three_http_500_answers) {
  GetVolumeRecords records;
  FakeRendererProcess healthy(arguments({}));
  EXPECT_EQ(get_upnp_volume(records, base_of(healthy) + "/RenderingControl/control").value(), 30);

  // Its own loopback address, so the healthy one's count is not touched.
  FakeRendererProcess broken(arguments({"--fault", "GetVolume=501"}, "127.0.0.2"));
  ASSERT_FALSE(broken.location().empty());
  const auto base = base_of(broken);
  for (int i = 0; i < 3; ++i) {
    const auto volume = get_upnp_volume(records, base + "/RenderingControl/control");
    ASSERT_FALSE(volume);
    EXPECT_TRUE(volume.error().message.starts_with("SOAP error 500 Internal Server Error: "));
  }
  const auto off = get_upnp_volume(records, base + "/RenderingControl/control");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "GetVolume polling disabled for 127.0.0.2");
  EXPECT_EQ(count_of(base, "GetVolume"), 3);
}

TEST_F(PlaySequencePeerTest, set_next_queues_and_clears_the_next_track) {
  FakeRendererProcess renderer(arguments({}));
  const auto base = base_of(renderer);
  const auto avt = base + "/AVTransport/control";
  const PlaySequence sequence(services(false));
  ASSERT_TRUE(sequence.set_next_av_transport_uri(avt, "http://127.0.0.1:9/n.flac", "", "Den"));
  EXPECT_EQ(status_of(base)["next_uri"], "http://127.0.0.1:9/n.flac");
  ASSERT_TRUE(sequence.set_next_av_transport_uri(avt, "", "", "Den"));
  EXPECT_EQ(status_of(base)["next_uri"], "");
}

TEST_F(PlaySequencePeerTest, refused_control_url_is_refreshed_once_and_the_action_sent_again) {
  FakeRendererProcess renderer(arguments({}));
  const auto avt = base_of(renderer) + "/AVTransport/control";
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  {
    auto guard = state->lock();
    renderer::Renderer r;
    r.id = "uuid:moved";
    r.name = "Moved";
    r.ip = "127.0.0.1";
    r.location = base_of(renderer) + "/description.xml";
    r.control_url = "http://127.0.0.1:9/AVTransport/control";  // nothing listens on the discard port
    (*guard)->renderers[r.id] = r;
  }
  int refreshes = 0;
  control_url::ControlUrlServices services;
  services.refresh_renderer_control_urls_from_location = [&](const std::string& id) {
    ++refreshes;
    auto guard = state->lock();
    (*guard)->renderers.at(id).control_url = avt;
  };
  const control_url::ControlUrlResolver resolver(state, state->playback().control_url_network(), services);
  const auto answer = resolver.soap_avt_action("uuid:moved", "GetTransportInfo", "<InstanceID>0</InstanceID>");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(transport_state_from_response(*answer).value(), "NO_MEDIA_PRESENT");
  EXPECT_EQ(refreshes, 1);
}

// The renderer's AVTransport client holds its control URL and token: an action goes to the URL
// the registry holds now (a re-announce at a new port gets a fresh client, with no failure
// first), and once the token is cancelled nothing reaches the renderer.
TEST_F(PlaySequencePeerTest, renderer_client_follows_a_new_control_url_and_sends_nothing_once_cancelled) {
  FakeRendererProcess first(arguments({}));
  FakeRendererProcess second(arguments({}));
  const auto first_base = base_of(first);
  const auto second_base = base_of(second);
  auto state = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  {
    auto guard = state->lock();
    renderer::Renderer r;
    r.id = "uuid:reannounced";
    r.name = "Reannounced";
    r.ip = "127.0.0.1";
    r.location = first_base + "/description.xml";
    r.control_url = first_base + "/AVTransport/control";
    (*guard)->renderers[r.id] = r;
  }
  int refreshes = 0;
  control_url::ControlUrlServices services;
  services.refresh_renderer_control_urls_from_location = [&](const std::string&) { ++refreshes; };
  services.cancellation = std::make_shared<CancellationToken>();
  const control_url::ControlUrlResolver resolver(state, state->playback().control_url_network(), services);
  const auto avt = resolver.avtransport("uuid:reannounced");

  ASSERT_TRUE(avt.get_transport_info());
  {
    auto guard = state->lock();
    auto& record = (*guard)->renderers.at("uuid:reannounced");
    record.location = second_base + "/description.xml";
    record.control_url = second_base + "/AVTransport/control";
  }
  ASSERT_TRUE(avt.get_transport_info());
  EXPECT_EQ(count_of(first_base, "GetTransportInfo"), 1);
  EXPECT_EQ(count_of(second_base, "GetTransportInfo"), 1);
  EXPECT_EQ(refreshes, 0);

  services.cancellation->cancel();
  const auto stopped = avt.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kHttpCancelledText);
  EXPECT_EQ(count_of(second_base, "Stop"), 0);
}

}  // namespace
}  // namespace corvane::soap
