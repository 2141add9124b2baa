// The real corvane-connector in a network namespace of its own, with fake renderers found by
// its discovery and an HTTPS origin with a CA of its own on a second machine of the LAN: the
// page plays an HTTPS track on a UPnP renderer (through the stream proxy, with a start offset)
// and on an OpenHome-only renderer, a library file on a third renderer and on a BluOS player,
// switches zones, and sends a bad argument and a file URI.
// The renderers' and the origin's logs say what really went over the wire.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_bluos_process.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::FakeBluOsProcess;
using corvane::FakeCdnProcess;
using corvane::FakeRendererProcess;
using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until discovery lists the three renderers and the BluOS player, then runs the plays one
// after the other and reports every answer (value or error) to `report_origin`.
std::string play_page(const std::string& report_origin, const std::string& cdn, const std::string& flac_path) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function call(name, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  const ids = {};
  const started = Date.now();
  while (Date.now() - started < 30000) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) ids[r.name] = r.id;
    if (ids.Kitchen && ids.Study && ids.Den && ids.Porch) break;
    await sleep(500);
  }
  const track = function (id, uri, extra) {
    return Object.assign({ rendererId: id, uri: uri, title: 'One', artist: 'Two', album: 'Three',
                           formatId: 6, durationSecs: 200 }, extra || {});
  };
  const answers = { ids: ids };
  answers.kitchen = await call('play_uri', track(ids.Kitchen, ')" + cdn + R"(/bytes/400000.flac', { startSeconds: 30 }));
  answers.study = await call('play_uri', track(ids.Study, ')" + cdn + R"(/bytes/300000.flac'));
  answers.porch = await call('play_local_file', { filePath: ')" + flac_path + R"(', rendererId: ids.Porch,
                                                  title: 'One', artist: 'Two', album: 'Three', durationSecs: 2 });
  answers.den = await call('play_local_file', { filePath: ')" + flac_path + R"(', rendererId: ids.Den,
                                                title: 'One', artist: 'Two', album: 'Three', durationSecs: 2 });
  answers.switch_back = await call('play_uri', track(ids.Kitchen, ')" + cdn + R"(/bytes/200000.flac', { startSeconds: 1 }));
  answers.bad_format = await call('play_uri', track(ids.Kitchen, ')" + cdn + R"(/bytes/1000.flac', { formatId: -1 }));
  answers.file_uri = await call('play_uri', track(ids.Kitchen, 'file:///etc/shadow'));
  location.href = ')" + report_origin + R"(/report?answers=' + encodeURIComponent(JSON.stringify(answers));
})();
</script></body></html>)";
}

std::string play_log_tail(const ConnectorFolders& folders) {
  const std::string log = read_whole_file(folders.text_log());
  return log.size() > 12000 ? log.substr(log.size() - 12000) : log;
}

// The arrival order of an action among all actions a renderer received; -1 when absent.
int position_of(const std::vector<nlohmann::json>& actions, const std::string& name, int occurrence = 0) {
  int seen = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].value("action", "") == name && seen++ == occurrence) return static_cast<int>(i);
  }
  return -1;
}

int count_of(const std::vector<nlohmann::json>& actions, const std::string& name, int from = 0) {
  int count = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max(0, from)); i < actions.size(); ++i) {
    count += actions[i].value("action", "") == name ? 1 : 0;
  }
  return count;
}

TEST(PlayInTheApp, page_plays_urls_and_library_files_on_renderers_found_by_discovery) {
  // The origin is a second machine of the LAN: the proxy relays from no address of this one.
  corvane::testing::NetnsPair lan("appplay",
                                  {"10.77.5.1/24", "10.77.5.2/24", "10.77.5.3/24", "10.77.5.4/24", "10.77.5.6/24"},
                                  {"10.77.5.5/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library file";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  lan.local().run([&] {
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    const auto origin = corvane::testing::make_inside<FakeCdnProcess>(
        lan.peer(), std::vector<std::string>{"--bind", "10.77.5.5"});
    FakeCdnProcess& cdn = *origin;
    ASSERT_TRUE(cdn.ready());
    FakeRendererProcess kitchen({"--bind", "10.77.5.2", "--name", "Kitchen", "--udn", "play-kitchen",
                                 "--notify-interval", "1"});
    FakeRendererProcess study({"--bind", "10.77.5.3", "--name", "Study", "--udn", "play-study", "--openhome-only",
                               "--notify-interval", "1"});
    FakeRendererProcess den({"--bind", "10.77.5.4", "--name", "Den", "--udn", "play-den", "--notify-interval", "1"});
    FakeBluOsProcess porch({"--bind", "10.77.5.6", "--name", "Porch"});
    ASSERT_NE(porch.ready_field("port"), "");

    ConnectorFolders folders(root.path() / "app");
    const fs::path music = root.path() / "music";
    fs::create_directories(music);
    const fs::path flac = music / "one.flac";
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(flac, spec));
    std::ofstream(folders.support / "library_sources.json")
        << nlohmann::json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();

    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    std::ofstream(folders.bundle / "index.html") << play_page(reports.origin(), cdn.base_url(), flac.string());
    auto environment = folders.environment(display.name());
    environment["SSL_CERT_FILE"] = cdn.ca_file();
    ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment,
                                                 root.path() / "connector.out", root.path() / "connector.err");
    const bool reported = wait_until(
        [&] { return reports.query_value("/report", "answers").has_value() || !connector.running(); }, 120s);
    ASSERT_TRUE(reported && reports.query_value("/report", "answers").has_value())
        << "no report; text log:\n" << play_log_tail(folders);
    const nlohmann::json answers = nlohmann::json::parse(*reports.query_value("/report", "answers"));
    SCOPED_TRACE(answers.dump());

    // The HTTPS track on the UPnP renderer: null, PLAYING, fetched from the proxy on a LAN
    // address, the proxy relaying from the origin; the offset sought after Play.
    EXPECT_EQ(answers["kitchen"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    const auto kitchen_fetches = kitchen.events("fetch_start");
    ASSERT_FALSE(kitchen_fetches.empty());
    EXPECT_TRUE(kitchen_fetches.front().value("url", "").starts_with("http://10.77.5."))
        << kitchen_fetches.front().dump();
    EXPECT_NE(kitchen_fetches.front().value("url", "").find("/stream/"), std::string::npos);
    bool origin_served = false;
    for (const auto& request : cdn.requests()) origin_served |= request.value("target", "") == "/bytes/400000.flac";
    EXPECT_TRUE(origin_served);
    const auto kitchen_actions = kitchen.events("action");
    const int play_at = position_of(kitchen_actions, "Play");
    const int seek_at = position_of(kitchen_actions, "Seek");
    ASSERT_GE(seek_at, 0);
    EXPECT_GT(seek_at, play_at);
    EXPECT_EQ(kitchen_actions[seek_at]["args"].value("Target", ""), "00:00:30");
    EXPECT_EQ(count_of(kitchen_actions, "Seek"), 1) << "a start offset of 1 s is not sought";

    // The OpenHome-only renderer: its playlist replaced with the proxied track.
    EXPECT_EQ(answers["study"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    const auto study_actions = study.events("action");
    const int delete_at = position_of(study_actions, "DeleteAll");
    const int insert_at = position_of(study_actions, "Insert");
    const int seek_id_at = position_of(study_actions, "SeekId");
    EXPECT_TRUE(delete_at >= 0 && delete_at < insert_at && insert_at < seek_id_at);
    if (insert_at >= 0) {
      EXPECT_NE(study_actions[insert_at]["args"].value("Uri", "").find("/stream/"), std::string::npos);
    }

    // The library file: success over AVTransport from a LAN host, every byte fetched.
    const auto& den_answer = answers["den"];
    ASSERT_EQ(den_answer.value("ok", false), true);
    EXPECT_EQ(den_answer["value"].value("success", false), true);
    EXPECT_EQ(den_answer["value"].value("transport", ""), "UPnP/AVTransport");
    EXPECT_TRUE(den_answer["value"].value("streamHost", "").starts_with("10.77.5."));
    // The result's keys keep their order on the way to the page.
    const auto ordered = nlohmann::ordered_json::parse(*reports.query_value("/report", "answers"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered["den"]["value"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "proxyUrl", "transport", "setAvTransportUri", "streamHost"}));
    const auto file_size = fs::file_size(flac);
    const bool whole = wait_until(
        [&] {
          for (const auto& fetched : den.events("fetch_end")) {
            if (fetched.value("bytes", std::uint64_t{0}) == file_size) return true;
          }
          return false;
        },
        10s);
    EXPECT_TRUE(whole) << nlohmann::json(den.events("fetch_end")).dump();

    // The library file on the BluOS player: handed the proxy's URL, which serves the file whole.
    const auto& porch_answer = answers["porch"];
    ASSERT_EQ(porch_answer.value("ok", false), true);
    EXPECT_EQ(porch_answer["value"].value("success", false), true);
    EXPECT_EQ(porch_answer["value"].value("transport", ""), "Bluesound");
    const std::string porch_url = porch_answer["value"].value("proxyUrl", "");
    EXPECT_TRUE(porch_url.starts_with("http://10.77.5.")) << porch_url;
    EXPECT_NE(porch_url.find("/stream/"), std::string::npos) << porch_url;
    const auto porch_fetches = porch.wait_for_fetches();
    ASSERT_EQ(porch_fetches.size(), 1u) << nlohmann::json(porch.events()).dump();
    EXPECT_EQ(porch_fetches[0].value("url", ""), porch_url);
    EXPECT_EQ(porch_fetches[0].value("status", 0), 200);
    EXPECT_EQ(porch_fetches[0].value("bytes", std::uint64_t{0}), file_size);

    // Back to the kitchen: the den is stopped once, by the zone switch.
    EXPECT_EQ(answers["switch_back"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    const auto den_actions = den.events("action");
    EXPECT_EQ(count_of(den_actions, "Stop", position_of(den_actions, "Play") + 1), 1);

    EXPECT_EQ(answers["bad_format"].value("ok", true), false);
    EXPECT_TRUE(answers["bad_format"].value("value", "").starts_with("invalid args `formatId` for command `play_uri`"));
    // A file URI is refused with its text and never handed to the renderer.
    EXPECT_EQ(answers["file_uri"], (nlohmann::json{{"ok", false}, {"value", "unsupported URI scheme: file"}}));
    EXPECT_EQ(nlohmann::json(kitchen.events("action")).dump().find("/etc/shadow"), std::string::npos);
    // Signed stream URLs were handed out; none of their tokens reached the text or diagnostic log.
    const std::string log = read_whole_file(folders.text_log()) + read_whole_file(folders.diagnostic_log());
    // The plays went over the loopback invoke route and answered there as the page's own commands.
    for (const char* command : {"play_uri", "play_local_file"}) {
      EXPECT_NE(log.find(std::string("transport_path_used tier=1 command=") + command), std::string::npos) << command;
    }
    std::vector<std::string> stream_urls = {den_answer["value"].value("proxyUrl", std::string()),
                                            kitchen_fetches.front().value("url", std::string()), porch_url};
    if (insert_at >= 0) stream_urls.push_back(study_actions[insert_at]["args"].value("Uri", ""));
    for (const std::string& url : stream_urls) {
      const auto token_start = url.find('/', url.find("/stream/") + 8) + 1;
      const std::string token = url.substr(token_start, 64);
      ASSERT_EQ(token.size(), 64u) << url;
      EXPECT_EQ(log.find(token), std::string::npos) << "a stream token in a log";
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << play_log_tail(folders);
  });
}

}  // namespace
