// The local-file play against a fake renderer process and fake BluOS players, with the stream
// proxy of this process, in a network namespace of the test's own: a library file reaches the
// renderer or player whole through the proxy, a player that fails is answered as a failed play,
// of plays that overlap only the one the renderer keeps answers success, and every kind of bad
// request is refused before anything is registered or sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/http_client.hpp"
#include "fake_bluos_process.hpp"
#include "fake_renderer_process.hpp"
#include "local_play_setup.hpp"
#include "playback/play_local_file.hpp"
#include "playback/play_uri.hpp"
#include "proxy/listener.hpp"
#include "renderers/bluos/bluos_discovery.hpp"
#include "renderers/bluos/bluos_play.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/netns_sandbox.hpp"
#include "playback/playback_areas.hpp"
#include "transport/bluos_player.hpp"
#include "transport/transport_areas.hpp"
#include "playback/play_file_probe.hpp"
#include "registry/registry_listener.hpp"
#include "remote/local_transport_http.hpp"

namespace corvane::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRendererIp = "10.77.3.2";

class PlayLocalFilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-local-play-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    local_play_setup::make_home_with_music_source(root_);
    state_ = std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{}, corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
  }
  void TearDown() override { fs::remove_all(root_); }

  void start_proxy() { local_play_setup::start_proxy(state_); }

  // In a namespace of the test's own: the proxy, and a fake renderer registered as "upnp".
  // False when namespaces cannot be made here.
  bool run_with_renderer(const std::string& purpose, const std::function<void(const FakeRendererProcess&)>& body,
                         const std::vector<std::string>& behaviour = {}) {
    testing::NetnsSandbox sandbox(purpose, {"10.77.3.1/24", "10.77.3.2/24"});
    if (!sandbox.available()) return false;
    sandbox.run([&] {
      start_proxy();
      std::vector<std::string> arguments = {"--bind", kRendererIp, "--no-ssdp"};
      arguments.insert(arguments.end(), behaviour.begin(), behaviour.end());
      FakeRendererProcess fake(arguments);
      add_renderer("upnp", fake.base_url());
      body(fake);
    });
    return true;
  }
  void add_renderer(const std::string& id, const std::string& base) {
    renderer::Renderer record;
    record.id = id;
    record.name = "Fake " + id;
    record.manufacturer = "Corvane Test Peers";
    record.model = "Fake Renderer 1";
    record.ip = kRendererIp;
    record.can_play = true;
    record.control_url = base + "/AVTransport/control";
    record.sink_protocols = {"http-get:*:audio/flac:*"};
    (*state_->lock())->renderers[id] = record;
  }
  fs::path write_file(const std::string& name, std::size_t size) {
    const fs::path path = root_ / "music" / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }
  PlayLocalFileRequest request_for(const fs::path& path, const std::string& renderer_id) {
    return local_play_setup::track_request(path, renderer_id);
  }
  std::size_t session_count() { return (*state_->lock())->proxy_sessions->lock()->size(); }

  fs::path root_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
};

TEST_F(PlayLocalFilePeerTest, library_file_reaches_the_renderer_whole_through_the_proxy) {
  const bool ran = run_with_renderer("localplay", [&](const FakeRendererProcess& fake) {
    const fs::path file = write_file("song.flac", 300000);
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request_for(file, "upnp"), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("");
    EXPECT_EQ(played->transport, "UPnP/AVTransport");
    ASSERT_TRUE(played->stream_host);
    EXPECT_NE(played->proxy_url.find("http://" + *played->stream_host + ":"), std::string::npos);
    ASSERT_TRUE(played->set_av_transport_uri);
    EXPECT_EQ(played->set_av_transport_uri->status, "ok");
    EXPECT_NE(played->proxy_url.find("/stream/"), std::string::npos);
    bool whole = false;
    for (int i = 0; i < 100 && !whole; ++i) {
      whole = fake.status().value("bytes_fetched", 0) == 300000;
      if (!whole) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(whole) << fake.status().dump();
    auto locked = state_->lock();
    EXPECT_EQ((*locked)->active_renderer_id, "upnp");
    EXPECT_EQ((*locked)->local_playback_sessions.at("upnp").file_path, file.string());
    EXPECT_EQ((*locked)->renderers.at("upnp").last_uri, played->proxy_url);
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// An Opus file goes to a renderer that lists Ogg as Ogg audio: the type its DIDL declares is
// the one the proxy serves the file with (an octet-stream type there would be refused by
// renderers that take only the audio types they list).
TEST_F(PlayLocalFilePeerTest, an_opus_file_is_declared_and_served_as_the_ogg_audio_the_renderer_lists) {
  const bool ran = run_with_renderer("localplay", [&](const FakeRendererProcess& fake) {
    (*state_->lock())->renderers["upnp"].sink_protocols = {"http-get:*:audio/ogg:*"};
    const fs::path file = write_file("song.opus", 200000);
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request_for(file, "upnp"), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("");
    const auto sets = fake.actions("SetAVTransportURI");
    ASSERT_EQ(sets.size(), 1u);
    const std::string didl = sets[0]["args"].value("CurrentURIMetaData", "");
    EXPECT_NE(didl.find("protocolInfo=\"http-get:*:audio/ogg:*\""), std::string::npos) << didl;
    std::vector<nlohmann::json> fetches;
    for (int i = 0; i < 100 && fetches.empty(); ++i) {
      fetches = fake.events("fetch_start");
      if (fetches.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches[0].value("content_type", ""), "audio/ogg; codecs=opus");
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

// A renderer that takes a second to start, as one that buffers does: each play is still in
// flight when the next comes.
TEST_F(PlayLocalFilePeerTest, of_library_plays_a_tenth_of_a_second_apart_only_the_one_the_renderer_keeps_answers_success) {
  const bool ran = run_with_renderer(
      "locallatest",
      [&](const FakeRendererProcess& fake) {
        const std::array<fs::path, 2> files = {write_file("one.flac", 100000), write_file("two.flac", 100000)};
        constexpr std::size_t kPlays = 20;
        std::vector<std::optional<Result<play_result::PlayLocalFileResult>>> answers(kPlays);
        std::vector<std::chrono::steady_clock::time_point> started(kPlays);
        std::vector<std::chrono::steady_clock::time_point> finished(kPlays);
        std::vector<std::thread> plays;
        const auto first = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kPlays; ++i) {
          std::this_thread::sleep_until(first + i * 100ms);
          started[i] = std::chrono::steady_clock::now();
          plays.emplace_back([&, i] {
            answers[i] = play_local_file_impl(state_->playback(), state_->transport(), state_,
                                              request_for(files[i % 2], "upnp"), {});
            finished[i] = std::chrono::steady_clock::now();
          });
        }
        for (auto& play : plays) play.join();

        std::size_t successes = 0;
        for (std::size_t i = 0; i < kPlays; ++i) {
          SCOPED_TRACE(i);
          const auto& answer = *answers[i];
          const bool success = answer && answer->success;
          const std::string said = answer ? answer->error.value_or("") : answer.error().message;
          successes += success ? 1 : 0;
          if (i + 1 == kPlays) {
            EXPECT_TRUE(success) << said;
            continue;
          }
          // A play that answered before the next one came played; any other was superseded.
          if (success && finished[i] < started[i + 1]) continue;
          EXPECT_FALSE(success) << "answered success after the next play had started";
          EXPECT_EQ(said, kSupersededText);
        }
        std::cout << "[measure] " << successes << " of " << kPlays << " library plays 100 ms apart answered success\n";
        const auto& last = *answers.back();
        ASSERT_TRUE(last && last->success);
        EXPECT_EQ(fake.status().value("current_uri", ""), last->proxy_url) << "the renderer plays the last play's stream";
        auto locked = state_->lock();
        EXPECT_EQ((*locked)->local_playback_sessions.at("upnp").file_path, files[(kPlays - 1) % 2].string());
        EXPECT_EQ((*locked)->renderers.at("upnp").last_uri, last->proxy_url);
      },
      {"--start-ms", "1000"});
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(PlayLocalFilePeerTest, bad_requests_register_and_send_nothing) {
  const bool ran = run_with_renderer("localbad", [&](const FakeRendererProcess& fake) {
    const fs::path song = write_file("song.flac", 1000);
    const fs::path text = write_file("notes.txt", 10);
    const fs::path fifo = root_ / "music" / "pipe.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "elsewhere" / "secret.flac") << "x";
    fs::create_symlink(root_ / "elsewhere" / "secret.flac", root_ / "music" / "link.flac");

    struct Case {
      fs::path path;
      std::string renderer;
      std::string error_start;
    };
    const std::vector<Case> cases = {
        {song, "nobody", "Renderer nobody not found"},
        {root_ / "music" / "gone.flac", "upnp", "File not found: "},
        {text, "upnp", "Not an audio file: "},
        {root_ / "elsewhere" / "secret.flac", "upnp", "File is not inside a library source: "},
        {root_ / "music" / ".." / "elsewhere" / "secret.flac", "upnp", "File is not inside a library source: "},
        {root_ / "music" / "link.flac", "upnp", "File is not inside a library source: "},
        {fifo, "upnp", "Not a regular file: "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request_for(c.path, c.renderer), {});
      ASSERT_FALSE(played);
      EXPECT_TRUE(played.error().message.starts_with(c.error_start)) << played.error().message;
    }
    EXPECT_EQ(session_count(), 0u);
    EXPECT_TRUE(fake.status()["action_counts"].empty()) << fake.status().dump();
  });
  if (!ran) GTEST_SKIP() << "network namespaces need root";
}

TEST_F(PlayLocalFilePeerTest, a_bridge_request_gives_a_slow_file_probe_three_seconds_and_answers_the_share_text) {
  const fs::path file = write_file("slow.flac", 1000);
  ::setenv("CORVANE_IPC_VERIFY", "1", 1);
  ::setenv("CORVANE_VERIFY_SLOW_FILE_PATH", file.c_str(), 1);
  ::setenv("CORVANE_VERIFY_FILE_PROBE_DELAY_MS", "8000", 1);
  const auto ops = local_transport_http::TransportOperations::real(state_->transport(), state_->playback());
  const auto started = std::chrono::steady_clock::now();
  auto played = ops.play_local_file(state_, request_for(file, "nowhere"));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::unsetenv("CORVANE_IPC_VERIFY");
  ::unsetenv("CORVANE_VERIFY_SLOW_FILE_PATH");
  ::unsetenv("CORVANE_VERIFY_FILE_PROBE_DELAY_MS");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message, std::string(kFriendlyShareMessage));
  EXPECT_LT(waited, 8s) << "the probe's own delay is not waited out";
}

TEST_F(PlayLocalFilePeerTest, this_computer_gets_a_loopback_stream) {
  testing::NetnsSandbox sandbox("localsys", {"10.77.3.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  sandbox.run([&] {
    start_proxy();
    const fs::path file = write_file("song.flac", 1000);
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request_for(file, "this_computer"), {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success);
    EXPECT_EQ(played->transport, "System Audio");
    EXPECT_EQ(played->stream_host, "127.0.0.1");
    const auto fetched = HttpClient().get(played->proxy_url);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body.size(), 1000u);
  });
}

// The computer's own output, reading what it is handed through the proxy; it refuses on demand.
// It also hears the play road's field reports.
class ExclusiveOutputListener : public playback::ExclusiveOutput, public playback::FieldReports {
 public:
  Status exclusive_play_url(const playback::SharedState&, const renderer::Renderer&, std::string_view url,
                            std::uint32_t rate, std::uint32_t, bool) override {
    asked_rate = rate;
    if (refuse) return fail("device busy");
    const auto fetched = HttpClient().get(std::string(url));
    if (fetched) fetched_bytes = fetched->body.size();
    return {};
  }
  bool should_skip_play_uri_exclusive_reopen(const playback::SharedState&, std::string_view) override { return false; }
  void stop_local_exclusive_playback(const playback::SharedState&) override {}
  void send_field_report(const playback::SharedState&, const renderer::Renderer& renderer, bool success,
                         std::optional<std::string> note) override {
    reports.push_back(renderer.id + (success ? " ok" : " failed: " + note.value_or("")));
  }
  void flush_listening_field_report_for(const playback::SharedState&, std::string_view) override {}

  std::vector<std::string> reports;
  std::size_t fetched_bytes = 0;
  std::uint32_t asked_rate = 0;
  bool refuse = false;
};

TEST_F(PlayLocalFilePeerTest, the_computers_own_output_plays_the_file_from_the_proxy) {
  testing::NetnsSandbox sandbox("localexcl", {"10.77.3.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  const auto output_listener = std::make_shared<ExclusiveOutputListener>();
  state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(),
      std::make_shared<playback::PlaybackAreas>(
          playback::PlaybackAreas::Parts{.field_reports = output_listener, .exclusive_output = output_listener}),
      corvane::transport::transport_without_parts());
  sandbox.run([&] {
    start_proxy();
    renderer::Renderer output;
    output.id = "local-native:card";
    output.name = "USB DAC";
    output.transport_type = "local-native";
    (*state_->lock())->renderers[output.id] = output;
    const fs::path file = write_file("song.flac", 1000);

    auto request = request_for(file, output.id);
    request.sample_rate = 96000;
    auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request, {});
    ASSERT_TRUE(played) << played.error().message;
    EXPECT_TRUE(played->success) << played->error.value_or("");
    EXPECT_EQ(played->transport, "ALSA Exclusive");
    EXPECT_EQ(played->stream_host, "127.0.0.1");
    EXPECT_EQ(output_listener->fetched_bytes, 1000u) << "the engine reads the file through the proxy";
    EXPECT_EQ(output_listener->asked_rate, 96000u);
    EXPECT_EQ((*state_->lock())->active_renderer_id, output.id);
    // A start that worked opens the output's listening session; its report comes when it ends.
    EXPECT_EQ(output_listener->reports, std::vector<std::string>{"local-native:card ok"});

    (*state_->lock())->active_renderer_id.reset();
    output_listener->refuse = true;
    auto failed = play_local_file_impl(state_->playback(), state_->transport(), state_, request, {});
    ASSERT_TRUE(failed) << failed.error().message;
    EXPECT_FALSE(failed->success);
    EXPECT_NE(failed->error.value_or("").find("device busy"), std::string::npos) << failed->error.value_or("");
    EXPECT_FALSE((*state_->lock())->active_renderer_id) << "a failed play leaves the current renderer";
    ASSERT_EQ(output_listener->reports.size(), 2u);
    EXPECT_EQ(output_listener->reports[1], "local-native:card failed: " + failed->error.value_or(""));
  });
}

TEST_F(PlayLocalFilePeerTest, a_bluos_player_fetches_the_file_from_the_proxy_and_a_failing_one_is_a_failed_play) {
  testing::NetnsSandbox sandbox("localbluos", {"10.77.3.1/24", "10.77.3.2/24", "10.77.3.3/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  state_ = std::make_shared<app_state_lock::AppStateLock>(
      state::AppStateInner{}, corvane::registry::registry_without_listeners(),
      std::make_shared<playback::PlaybackAreas>(
          playback::PlaybackAreas::Parts{.bluos = std::make_shared<transport::BlockingBluosPlayer>()}),
      corvane::transport::transport_without_parts());
  sandbox.run([&] {
    start_proxy();
    const fs::path file = write_file("song.flac", 200000);
    struct Case {
      std::string ip;
      std::string mode;
      bool plays;
    };
    for (const Case& c : {Case{"10.77.3.2", "", true}, Case{"10.77.3.3", "error500", false}}) {
      SCOPED_TRACE(c.ip + " " + c.mode);
      std::vector<std::string> arguments = {"--bind", c.ip, "--name", "Porch"};
      if (!c.mode.empty()) arguments.insert(arguments.end(), {"--mode", c.mode});
      FakeBluOsProcess player(arguments);
      ASSERT_NE(player.ready_field("port"), "");
      const renderer::Renderer record = bluesound::build_bluos_renderer(c.ip, {});
      (*state_->lock())->renderers[record.id] = record;
      (*state_->lock())->active_renderer_id.reset();

      auto played = play_local_file_impl(state_->playback(), state_->transport(), state_, request_for(file, record.id), {});
      ASSERT_TRUE(played) << played.error().message;
      EXPECT_EQ(played->success, c.plays) << played->error.value_or("");
      EXPECT_EQ(played->transport, "Bluesound");
      EXPECT_TRUE(played->proxy_url.starts_with("http://10.77.3.1:")) << played->proxy_url;
      EXPECT_EQ(played->stream_host, "10.77.3.1");
      bool handed = false;
      for (const auto& event : player.events("get")) {
        const std::string target = event.value("target", "");
        handed |= target.starts_with("/Play?url=" + bluesound::encode_query_value(played->proxy_url) + "&");
      }
      EXPECT_TRUE(handed) << nlohmann::json(player.events("get")).dump();
      std::optional<std::string> active;
      std::optional<std::string> session_file;
      {
        auto locked = state_->lock();
        active = (*locked)->active_renderer_id;
        if (const auto found = (*locked)->local_playback_sessions.find(record.id);
            found != (*locked)->local_playback_sessions.end()) {
          session_file = found->second.file_path;
        }
      }
      if (!c.plays) {
        EXPECT_NE(played->error.value_or(""), "");
        EXPECT_FALSE(active) << "a failed play leaves the current renderer";
        EXPECT_FALSE(session_file);
        continue;
      }
      EXPECT_FALSE(played->error);
      EXPECT_EQ(active, record.id);
      EXPECT_EQ(session_file, file.string());
      const auto fetches = player.wait_for_fetches();
      ASSERT_EQ(fetches.size(), 1u);
      EXPECT_EQ(fetches[0]["url"], played->proxy_url);
      EXPECT_EQ(fetches[0]["status"], 200);
      EXPECT_EQ(fetches[0]["bytes"], 200000) << "the player reads the file whole through the proxy";
    }
  });
}

}  // namespace
}  // namespace corvane::commands
