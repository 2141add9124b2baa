// The play road against gmediarender, a real GStreamer renderer, in a network namespace of the
// test's own: a library FLAC and a DSF start for real (the DSF on a PCM rung GStreamer decodes,
// though the renderer lists audio/x-dsd), a file the proxy cannot convert is told as such, a
// stream from an origin (on a second machine) that answers plays through the proxy, and one
// whose origin refuses or never answers fails instead of counting the renderer's PLAYING at
// 0:00 as success. A track served from this computer's own LAN address plays as it is handed
// over, one on loopback stays refused, directly or through an origin elsewhere that redirects
// there; a play after one
// whose origin never answered asks that origin nothing more. A renderer that was sought, moved
// on to a SetNext track and paused, then killed, leaves the renderer list within one keepalive
// window, and the page hears its transport stopped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_keepalive.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "support/renderer_probes_without_raat.hpp"
#include "discovery/keepalive_supervision.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "gmediarender_process.hpp"
#include "local_play_setup.hpp"
#include "ipc/events.hpp"
#include "playback/play_attempts.hpp"
#include "playback/play_local_file.hpp"
#include "playback/play_parts.hpp"
#include "playback/play_uri.hpp"
#include "proxy/listener.hpp"
#include "proxy/upstream_stream.hpp"
#include "upnp/protocol_info.hpp"
#include "renderers/upnp/get_protocol_info.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "support/tiny_http_server.hpp"
#include "transport/commands_set_next_uri.hpp"
#include "transport/monitor_registry.hpp"
#include "transport/transport_commands.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_monitor.hpp"
#include "upnp/avtransport_client.hpp"
#include "upnp/rendering_control_client.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kGmediarenderId = "gmediarender";
constexpr const char* kGmediarenderAddress = "10.79.0.2";
constexpr const char* kOriginAddress = "10.79.0.3";

long long elapsed_ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True once the renderer's position passes the lowest it read: GStreamer is decoding what it
// got. The lowest, not the first: gmediarender keeps reporting the last track's position after
// a new URI until the new stream has started, then drops to 0:00.
bool position_advances(const GmediarenderProcess& renderer) {
  const auto first = soap::get_position_info(renderer.control_url());
  if (!first) return false;
  std::uint64_t lowest = first->rel_time_ms;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto now = soap::get_position_info(renderer.control_url());
    if (!now) continue;
    if (now->rel_time_ms > lowest) return true;
    lowest = now->rel_time_ms;
  }
  return false;
}

// The sample rate in the STREAMINFO of the FLAC the proxy serves at `url` (0 when it is not
// FLAC).
std::uint32_t served_flac_rate(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Range", "bytes=0-63"});
  const auto answer = HttpClient().send(std::move(request));
  if (!answer || answer->body.size() < 21 || answer->body.compare(0, 4, "fLaC") != 0) return 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(answer->body[at])); };
  return (byte(18) << 12) | (byte(19) << 4) | (byte(20) >> 4);
}

// The states of "transport-state-changed" that reach the page of the fixture's state.
class PageTransportStates final : public transport_events::NoEventRoads {
 public:
  bool deliver_to_webview(std::string_view name, const std::string& payload) override {
    if (name != "transport-state-changed") return true;
    std::lock_guard lock(mutex_);
    states_.push_back(nlohmann::json::parse(payload).value("state", ""));
    return true;
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> states_;  // guarded by mutex_
};

class GmediarenderPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GmediarenderProcess::installed()) << kGmediarenderBinary << " is missing: run scripts/install-deps";
    char pattern[] = "/tmp/corvane-gmediarender-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    local_play_setup::make_home_with_music_source(root_);
    use_play_road(corvane::playback::playback_without_parts());
  }
  // The state the test's plays run on, with this play road.
  void use_play_road(std::shared_ptr<playback::PlaybackAreas> playback) {
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), std::move(playback), std::make_shared<transport::TransportAreas>(page_, std::make_shared<transport_tasks::TaskRuntime>()));
  }
  void TearDown() override { fs::remove_all(root_); }

  // In a namespace of the test's own, with a veth end carrying kGmediarenderAddress: the proxy of this
  // process and gmediarender, registered as a plain UPnP renderer with the formats it lists.
  // The veth's other end, at kOriginAddress, is a second machine (origins_) where the tracks'
  // origins listen: the proxy relays from no address of this one. False when namespaces
  // cannot be made here.
  bool run_with_renderer(const std::string& purpose, const std::function<void(GmediarenderProcess&)>& body) {
    testing::NetnsSandbox sandbox(purpose, {}, false);
    testing::NetnsSandbox origins(purpose + "-o", {}, false);
    if (!sandbox.available() || !origins.available()) return false;
    origins_ = &origins;
    const std::string ns = "ip -n " + sandbox.name() + " ";
    const std::string other = "ip -n " + origins.name() + " ";
    const std::vector<std::string> commands = {ns + "link add gm0 type veth peer name gm1",
                                               ns + "link set gm1 netns " + origins.name(),
                                               testing::without_duplicate_address_detection(sandbox, "gm0"),
                                               ns + "addr add " + kGmediarenderAddress + "/24 dev gm0",
                                               other + "addr add " + kOriginAddress + "/24 dev gm1",
                                               ns + "link set gm0 up", other + "link set gm1 up",
                                               ns + "route add 224.0.0.0/4 dev gm0"};
    for (const auto& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "failed: " << command;
        return true;
      }
    }
    sandbox.run([&] {
      start_proxy();
      GmediarenderProcess renderer({.interface_name = "gm0", .address = kGmediarenderAddress});
      ASSERT_TRUE(renderer.start()) << renderer.log();
      auto sinks = soap::get_protocol_info(renderer.connection_manager_url());
      ASSERT_TRUE(sinks) << sinks.error().message;
      renderer::Renderer record;
      record.id = kGmediarenderId;
      record.name = "gmediarender";
      record.manufacturer = "gmediarender project";
      record.model = "gmediarender";
      record.ip = kGmediarenderAddress;
      record.can_play = true;
      record.control_url = renderer.control_url();
      record.sink_protocols = *sinks;
      record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
      (*state_->lock())->renderers[kGmediarenderId] = record;
      body(renderer);
    });
    return true;
  }

  void start_proxy() { local_play_setup::start_proxy(state_); }

  fs::path write_flac(const std::string& name) {
    const fs::path path = root_ / "music" / name;
    EXPECT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=30:sample_rate=44100", "-ac", "2", path.string()}));
    return path;
  }

  PlayLocalFileRequest local_request(const fs::path& path) {
    return local_play_setup::track_request(path, kGmediarenderId);
  }
  PlayUriRequest uri_request(const std::string& uri) {
    PlayUriRequest request;
    request.renderer_id = kGmediarenderId;
    request.uri = uri;
    request.title = "Track";
    request.artist = "Artist";
    request.album = "Album";
    request.format_id = 6;
    request.duration_secs = 30;
    return request;
  }

  fs::path root_;
  const testing::NetnsSandbox* origins_ = nullptr;
  const std::shared_ptr<PageTransportStates> page_ = std::make_shared<PageTransportStates>();
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(GmediarenderPeerTest, library_flac_and_dsf_start_for_real_and_dsd_drops_to_a_pcm_rung) {
  const bool ran = run_with_renderer("gmr-local", [&](GmediarenderProcess& renderer) {
    const fs::path flac = write_flac("song.flac");
    auto started = Clock::now();
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(flac), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("") << "\n" << renderer.log();
    std::cout << "[measure] proxied FLAC confirmed in " << elapsed_ms_since(started) << " ms\n";
    EXPECT_TRUE(position_advances(renderer)) << renderer.log();

    // GStreamer's typefinder caps make some gmediarender builds list DSD they cannot decode.
    {
      auto& record = (*state_->lock())->renderers[kGmediarenderId];
      record.sink_protocols.push_back("http-get:*:audio/x-dsd:*");
      record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
    }
    const fs::path dsf = root_ / "music" / "tone.dsf";
    ASSERT_TRUE(fixtures::write_dsf_file(dsf, {.seconds = 30, .dsd_rate = 2822400, .channels = 2, .frequency = 1000}));
    started = Clock::now();
    played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(dsf), {});
    ASSERT_TRUE(played) << played.error().message;
    // A start of the PCM rung is the renderer's position moving, not its fetch: a success
    // sounds. That renderer may never decode it: on the Play after the rejected stream, its
    // playbin opens that stream again, and when the typefinder gives up on those DSD bytes
    // before the old stream is dropped (a race GStreamer loses on a busy machine), the error
    // ends the new stream's preroll and the position stays at 0:00. That play is then the
    // failure it is, never a success.
    if (played->success) {
      std::cout << "[measure] DSF confirmed on the PCM rung in " << elapsed_ms_since(started) << " ms\n";
      EXPECT_EQ(played->network_format_label.value_or(""), "DSD64 \u2192 PCM 176.4 kHz");
      EXPECT_EQ(served_flac_rate(played->proxy_url), 176400u);
      const auto position = soap::get_position_info(renderer.control_url());
      ASSERT_TRUE(position) << position.error().message;
      EXPECT_EQ(position->track_uri, played->proxy_url);
      EXPECT_TRUE(position_advances(renderer)) << renderer.log();
    } else {
      std::cout << "[measure] DSF start stuck on the PCM rung, failed in " << elapsed_ms_since(started)
                << " ms: " << played->error.value_or("") << "\n";
      EXPECT_NE(played->error.value_or("").find("then DSD \u2192 PCM (converted)"), std::string::npos)
          << played->error.value_or("");
    }
    // A renderer started afresh decodes the PCM rung.
    renderer.stop();
    ASSERT_TRUE(renderer.start()) << renderer.log();
    played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(dsf), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("") << "\n" << renderer.log();
    EXPECT_EQ(played->network_format_label.value_or(""), "DSD64 \u2192 PCM 176.4 kHz");
    EXPECT_EQ(served_flac_rate(played->proxy_url), 176400u);
    ASSERT_TRUE(position_advances(renderer)) << renderer.log();

    // A renderer that lists 88.2 kHz and not 176.4 kHz gets its DSD at 88.2 kHz, which
    // GStreamer decodes as well. Set while the stream above plays: gmediarender loads a URI set
    // during playback at once only when its pipeline has started (the position moved above);
    // set before that, the URI waits for a Play that a playing renderer ignores.
    {
      auto& record = (*state_->lock())->renderers[kGmediarenderId];
      record.sink_protocols.push_back("http-get:*:audio/L16;rate=88200;channels=2:*");
      record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
    }
    played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(dsf), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("") << "\n" << renderer.log();
    EXPECT_EQ(played->network_format_label.value_or(""), "DSD64 \u2192 PCM 88.2 kHz");
    EXPECT_EQ(served_flac_rate(played->proxy_url), 88200u);
    EXPECT_TRUE(position_advances(renderer)) << renderer.log();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(GmediarenderPeerTest, a_library_file_the_proxy_cannot_convert_is_told_as_a_failed_conversion) {
  use_play_road(std::make_shared<playback::PlaybackAreas>(playback::PlaybackAreas::Parts{
      .diagnostics =
          std::make_shared<playback::IncidentPlayDiagnostics>(std::make_shared<incident_reports::IncidentOutbox>())}));
  const bool ran = run_with_renderer("gmr-noconv", [&](GmediarenderProcess& renderer) {
    // Listing no AIFF, the renderer is served the AIFF file converted to FLAC; these bytes are no AIFF.
    {
      auto& record = (*state_->lock())->renderers[kGmediarenderId];
      std::erase_if(record.sink_protocols, [](const std::string& sink) { return sink.find("aiff") != std::string::npos; });
      record.caps = renderer_capabilities::parse_protocol_info(record.sink_protocols);
    }
    const fs::path broken = root_ / "music" / "broken.aiff";
    std::ofstream(broken, std::ios::binary) << std::string(64 * 1024, 'x');
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(broken), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_FALSE(played->success);
    const std::string error = played->error.value_or("");
    EXPECT_NE(error.find("this file couldn't be converted for network playback"), std::string::npos)
        << error << "\n" << renderer.log();
    EXPECT_EQ(error.find("renderer rejected stream"), std::string::npos) << error;
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(GmediarenderPeerTest, play_uri_starts_on_an_answering_origin_and_fails_on_a_refusing_or_silent_one) {
  const bool ran = run_with_renderer("gmr-uri", [&](GmediarenderProcess& renderer) {
    std::ifstream in(write_flac("origin.flac"), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto answering_origin = testing::make_inside<testing::TinyHttpServer>(
        *origins_,
        [&](const std::string&) -> std::optional<std::string> {
          return "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
        },
        kOriginAddress);
    const auto silent_origin = testing::make_inside<testing::TinyHttpServer>(
        *origins_, [](const std::string&) { return std::optional<std::string>(); }, kOriginAddress);
    testing::TinyHttpServer& answering = *answering_origin;
    testing::TinyHttpServer& silent = *silent_origin;
    ASSERT_TRUE(answering.listening() && silent.listening());

    auto started = Clock::now();
    const Status playing = play_uri(state_->playback(), state_, uri_request(answering.base() + "/origin.flac"));
    EXPECT_TRUE(playing) << (playing ? "" : playing.error().message) << "\n" << renderer.log();
    std::cout << "[measure] play_uri of an answering origin confirmed in " << elapsed_ms_since(started) << " ms\n";

    const struct {
      const char* name;
      std::string uri;
    } failing[] = {
        {"refusing origin", std::string("http://") + kOriginAddress + ":9/refused.flac"},
        {"silent origin", silent.base() + "/silent.flac"},
    };
    // Neither can ever play: the ladder gives up sooner than the app's 12 s a rung and 15 s
    // in all.
    PlayOptions short_ladder;
    short_ladder.limits.budget = std::chrono::seconds(3);
    short_ladder.limits.evidence_ceiling = std::chrono::seconds(6);
    short_ladder.limits.chain_limit = std::chrono::seconds(4);
    for (const auto& c : failing) {
      SCOPED_TRACE(c.name);
      started = Clock::now();
      const Status failed = play_uri(state_->playback(), state_, uri_request(c.uri), short_ladder);
      ASSERT_FALSE(failed) << renderer.log();
      std::cout << "[measure] play_uri of a " << c.name << " failed in " << elapsed_ms_since(started) << " ms: "
                << failed.error().message << "\n";
    }
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// The proxy relays from no address of this computer, yet a server on its LAN address is one
// the renderer reaches by itself: such a track is handed to the renderer as it is, and plays.
// A server on loopback is this computer's alone, and no rung hands it to the renderer.
TEST_F(GmediarenderPeerTest, a_track_served_from_this_computers_lan_address_plays_direct_and_one_on_loopback_stays_refused) {
  const bool ran = run_with_renderer("gmr-own", [&](GmediarenderProcess& renderer) {
    std::ifstream in(write_flac("own.flac"), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto serve = [&](const std::string&) -> std::optional<std::string> {
      return testing::TinyHttpServer::answer(200, "OK", body, "audio/flac");
    };
    testing::TinyHttpServer on_lan(serve, kGmediarenderAddress);
    testing::TinyHttpServer on_loopback(serve, "127.0.0.1");
    ASSERT_TRUE(on_lan.listening() && on_loopback.listening());

    // Loopback first: here the renderer shares this computer's loopback, so a direct rung
    // would play it.
    const Status refused = play_uri(state_->playback(), state_, uri_request(on_loopback.base() + "/own.flac"));
    ASSERT_FALSE(refused) << renderer.log();
    EXPECT_NE(refused.error().message.find("the proxy does not fetch from that address"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(on_loopback.requests(), 0);

    // Nor through an origin on another machine that redirects there: the play is refused before
    // the renderer gets a byte of it.
    const std::string to_loopback = "HTTP/1.1 302 Found\r\nLocation: " + on_loopback.base() +
                                    "/own.flac\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const auto redirecting = testing::make_inside<testing::TinyHttpServer>(
        *origins_, [&](const std::string&) -> std::optional<std::string> { return to_loopback; }, kOriginAddress);
    ASSERT_TRUE(redirecting->listening());
    const Status redirected = play_uri(state_->playback(), state_, uri_request(redirecting->base() + "/own.flac"));
    ASSERT_FALSE(redirected) << renderer.log();
    EXPECT_NE(redirected.error().message.find("the proxy does not fetch from that address"), std::string::npos)
        << redirected.error().message;
    EXPECT_GT(redirecting->requests(), 0);
    EXPECT_EQ(on_loopback.requests(), 0);

    const std::string own_track = on_lan.base() + "/own.flac";
    const Status playing = play_uri(state_->playback(), state_, uri_request(own_track));
    ASSERT_TRUE(playing) << playing.error().message << "\n" << renderer.log();
    EXPECT_EQ((*state_->lock())->renderers[kGmediarenderId].last_uri.value_or(""), own_track);
    EXPECT_GT(on_lan.requests(), 0);
    EXPECT_TRUE(position_advances(renderer)) << renderer.log();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// gmediarender fetches the stream it held once more as it is given a new one: for the play it
// replaced, whose origin never answered, the proxy asks that origin nothing more, and the new
// play's answer waits for no such fetch.
TEST_F(GmediarenderPeerTest, a_play_after_one_whose_origin_stayed_silent_asks_that_origin_nothing_and_answers_when_decided) {
  const bool ran = run_with_renderer("gmr-404", [&](GmediarenderProcess& renderer) {
    const auto silent = testing::make_inside<testing::TinyHttpServer>(
        *origins_, [](const std::string&) { return std::optional<std::string>(); }, kOriginAddress);
    const auto missing = testing::make_inside<testing::TinyHttpServer>(
        *origins_,
        [](const std::string&) -> std::optional<std::string> {
          return testing::TinyHttpServer::answer(404, "Not Found", "", "text/plain");
        },
        kOriginAddress);
    ASSERT_TRUE(silent->listening() && missing->listening());

    const Status unanswered = play_uri(state_->playback(), state_, uri_request(silent->base() + "/silent.flac"));
    ASSERT_FALSE(unanswered) << renderer.log();
    const int asked = silent->requests();
    ASSERT_GT(asked, 0);

    const auto started = Clock::now();
    const Status refused = play_uri(state_->playback(), state_, uri_request(missing->base() + "/missing.flac"));
    const auto took = elapsed_ms_since(started);
    ASSERT_FALSE(refused) << renderer.log();
    std::cout << "[measure] play_uri of a 404 origin after a silent one failed in " << took << " ms: "
              << refused.error().message << "\n";
    EXPECT_NE(refused.error().message.find("refused it (HTTP 404 Not Found)"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(silent->requests(), asked);
    // An answer held by a fetch of the silent origin would come no sooner than the proxy gives up on it.
    EXPECT_LT(took, std::chrono::duration_cast<std::chrono::milliseconds>(proxy::kUpstreamHeadLimit).count());
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// What the program sends one renderer from its tasks at once, from the moment the renderer is
// started: play sequences one after another (as the rungs of a play ladder), the transport
// monitor's polls, and volume polls after a volume change. Over several starts the renderer
// survives every one and answers afterwards.
TEST_F(GmediarenderPeerTest, a_renderer_driven_from_every_task_at_once_right_after_it_starts_keeps_answering) {
  const bool ran = run_with_renderer("gmr-start", [&](GmediarenderProcess& renderer) {
    // A file of this machine: GStreamer's HTTP source in this gmediarender can itself crash when
    // its stream is replaced this quickly.
    const std::string track = "file://" + write_flac("start.flac").string();
    const upnp::AvTransportClient transport(renderer.control_url());
    const upnp::RenderingControlClient volume(renderer.base_url() + "/upnp/control/rendercontrol1");
    constexpr int kPlaySequences = 10;
    constexpr int kPolls = 30;
    const std::vector<std::function<void()>> tasks = {
        [&] {
          for (int sequence = 0; sequence < kPlaySequences; ++sequence) {
            (void)transport.stop();
            (void)transport.set_av_transport_uri(track, "");
            (void)transport.play();
          }
        },
        [&] {
          for (int poll = 0; poll < kPolls; ++poll) {
            (void)transport.get_position_info();
            (void)transport.get_transport_info();
          }
        },
        [&] {
          (void)volume.set_volume(40);
          for (int poll = 0; poll < kPolls; ++poll) (void)volume.get_volume();
        },
    };
    constexpr int kStarts = 8;
    int aborted = 0;
    for (int start = 0; start < kStarts; ++start) {
      renderer.kill_now();
      ASSERT_TRUE(renderer.start()) << renderer.log();
      {
        std::vector<std::jthread> senders;
        for (const auto& task : tasks) senders.emplace_back(task);
      }
      if (!transport.get_transport_info()) ++aborted;
    }
    EXPECT_EQ(aborted, 0) << "the renderer stopped answering after " << aborted << " of " << kStarts << " starts";
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(GmediarenderPeerTest, a_renderer_sought_advanced_paused_then_killed_leaves_the_list_within_a_keepalive_window_as_stopped) {
  const bool ran = run_with_renderer("gmr-kill", [&](GmediarenderProcess& renderer) {
    {
      auto& record = (*state_->lock())->renderers[kGmediarenderId];
      record.location = renderer.location();
      record.transport_type = "upnp";
      record.gapless_enabled = true;
      record.avt_supports_set_next = true;
    }
    const PageTransportStates& page = *page_;
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, local_request(write_flac("paused.flac")), {});
    ASSERT_TRUE(played) << played.error().message;
    ASSERT_TRUE(played->success) << played->error.value_or("") << "\n" << renderer.log();
    ASSERT_TRUE(position_advances(renderer)) << renderer.log();
    ASSERT_TRUE(seek(state_->transport(), state_->playback().control_url_network(), state_, kGmediarenderId, 15)) << renderer.log();
    const auto sought = soap::get_position_info(renderer.control_url());
    ASSERT_TRUE(sought) << sought.error().message;
    EXPECT_GE(sought->rel_time_ms, 15000u) << renderer.log();

    // The next library track queued with SetNext, then the end of this one brought near: the
    // renderer moves on to the queued stream by itself.
    SetNextUriRequest next;
    next.renderer_id = kGmediarenderId;
    next.uri = write_flac("next.flac").string();
    next.title = "Next";
    next.duration_secs = 30;
    ASSERT_TRUE(set_next_uri(state_->playback().diagnostics(), state_, next)) << renderer.log();
    const std::string queued = (*state_->lock())->renderers[kGmediarenderId].queued_next_uri.value_or("");
    ASSERT_FALSE(queued.empty());
    ASSERT_TRUE(seek(state_->transport(), state_->playback().control_url_network(), state_, kGmediarenderId, 28)) << renderer.log();
    const auto advancing = Clock::now();
    std::string track_uri;
    while (track_uri != queued && Clock::now() - advancing < std::chrono::seconds(8)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto position = soap::get_position_info(renderer.control_url());
      if (position) track_uri = position->track_uri;
    }
    EXPECT_EQ(track_uri, queued) << renderer.log();
    std::cout << "[measure] SetNext advance seen " << elapsed_ms_since(advancing) << " ms after the seek to 0:28\n";

    // The loop as the application runs it, on a shorter schedule: removal takes
    // kUpnpFailuresToRemove probes one interval apart.
    const keepalive::SupervisionTiming timing{std::chrono::milliseconds(1000)};
    const auto& rescue = peer_test::kKeepaliveRescue;
    auto emitter = std::make_shared<events::RecordingEventEmitter>();
    keepalive::UpnpKeepalive supervision = peer_test::app_keepalive(state_, emitter, timing.interval);
    std::jthread loop([&supervision](const std::stop_token& stop) { supervision.run(stop); });

    ASSERT_TRUE(pause(state_->transport(), state_->playback().control_url_network(), state_, kGmediarenderId)) << renderer.log();
    EXPECT_EQ(play_wire::PlayWire::real().transport_state(renderer.control_url()).value_or(""), "PAUSED_PLAYBACK");
    renderer.kill_now();
    const auto killed = Clock::now();
    EXPECT_FALSE(pause(state_->transport(), state_->playback().control_url_network(), state_, kGmediarenderId));

    // The first failing probe comes up to one interval after the kill.
    const auto window =
        (int{keepalive::kUpnpFailuresToRemove} + 1) * (timing.interval + rescue.answer_window) + std::chrono::seconds(2);
    const auto registered = [&] { return (*state_->lock())->renderers.contains(kGmediarenderId); };
    while (registered() && Clock::now() - killed < window) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto removed_after = elapsed_ms_since(killed);
    loop.request_stop();
    loop.join();
    EXPECT_FALSE(registered()) << "still listed " << removed_after << " ms after the kill";
    std::cout << "[measure] killed gmediarender left the list " << removed_after << " ms after the kill (interval "
              << timing.interval.count() << " ms, " << int{keepalive::kUpnpFailuresToRemove} << " failed probes)\n";
    EXPECT_FALSE((*state_->lock())->active_renderer_id.has_value());
    const auto states = page.states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "STOPPED");
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

}  // namespace
}  // namespace corvane::commands
