// The real corvane-connector in a network namespace of its own, with a file-backed output device
// standing for a USB DAC that is also the system default output: the page finds the device among
// the audio outputs and the renderers, chooses it as the system output (which keeps it as the
// default to restore), plays two library files on it one after the other (24-bit 96 kHz FLAC,
// then 16-bit 44.1 kHz WAV), follows the engine's state and stops. The device's capture holds
// exactly the samples ffmpeg decodes from each file, each opened exclusively at its own rate and
// format, and nothing went through the shared mixer. A file played to its end there is reported
// to the backend as listened, as a network renderer's play is.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_cloud_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::test_support::ChildProcess;
using corvane::test_support::ConnectorFolders;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::VirtualDisplay;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Finds the device and its renderer, plays each file to its end on it, records the engine's
// state at the end of each, stops, and reports everything to `report_origin`.
std::string exclusive_page(const std::string& report_origin, const std::vector<std::string>& files) {
  std::string list;
  for (const auto& file : files) list += (list.empty() ? "'" : ", '") + file + "'";
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function call(name, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  const answers = { plays: [], ends: [] };
  const started = Date.now();
  let rendererId = null;
  while (Date.now() - started < 30000) {
    answers.devices = await call('get_audio_output_devices', {});
    const listed = await call('get_renderers', {});
    answers.renderers = listed.ok ? listed.value.filter(function (r) {
      return JSON.stringify(r).indexOf('local-native') >= 0 && r.name === 'Test DAC';
    }) : listed;
    if (listed.ok && answers.renderers.length > 0) { rendererId = answers.renderers[0].id; break; }
    await sleep(300);
  }
  answers.set_default = await call('set_audio_output_device', { deviceId: 'Test DAC' });
  const files = [)" + list + R"(];
  for (const file of files) {
    answers.plays.push(await call('play_local_file', { filePath: file, rendererId: rendererId,
                                                      title: 'One', artist: 'Two', album: 'Three', durationSecs: 2 }));
    let state = null;
    const since = Date.now();
    while (Date.now() - since < 20000) {
      const read = await call('exclusive_get_state', {});
      state = read.value;
      if (read.ok && state.ended) break;
      await sleep(100);
    }
    answers.ends.push(state);
  }
  answers.stop = await call('exclusive_stop', {});
  answers.after_stop = await call('exclusive_get_state', {});
  location.href = ')" + report_origin + R"(/report?answers=' + encodeURIComponent(JSON.stringify(answers));
})();
</script></body></html>)";
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_whole_file(path);
  return {text.begin(), text.end()};
}

// ffmpeg's own decode of `file` as raw little-endian samples.
std::vector<std::uint8_t> ffmpeg_decode(const fs::path& file, const fs::path& out, const std::string& raw_format) {
  EXPECT_TRUE(corvane::fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.string(),
                                              "-f", raw_format, "-c:a", "pcm_" + raw_format, out.string()}));
  return read_bytes(out);
}

TEST(ExclusiveInTheApp, page_plays_library_files_bit_for_bit_on_an_exclusive_device) {
  corvane::testing::NetnsSandbox sandbox("appexcl", {"10.77.9.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library files";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  sandbox.run([&] {
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    ConnectorFolders folders(root.path() / "app");
    const fs::path music = root.path() / "music";
    fs::create_directories(music);
    const fs::path flac = music / "hires.flac";
    const fs::path wav = music / "cd.wav";
    corvane::fixtures::AudioSpec hires;
    hires.format = corvane::fixtures::AudioFormat::flac;
    hires.seconds = 1.5;
    hires.sample_rate = 96000;
    hires.bits = 24;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(flac, hires));
    corvane::fixtures::AudioSpec cd;
    cd.format = corvane::fixtures::AudioFormat::wav;
    cd.seconds = 1.0;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(wav, cd));
    std::ofstream(folders.support / "library_sources.json")
        << nlohmann::json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();

    const fs::path capture = root.path() / "dac.raw";
    const fs::path devices = root.path() / "devices.json";
    std::ofstream(devices) << nlohmann::json::array({{
                                                         {"name", "Test DAC"},
                                                         {"uid", "usb:152a:8750:SER1:0"},
                                                         {"manufacturer", "Topping"},
                                                         {"transport", "usb"},
                                                         {"formats", {"S16_LE", "S24_3LE", "S32_LE"}},
                                                         {"rates", {44100, 48000, 88200, 96000, 176400, 192000}},
                                                         {"capture", capture.string()},
                                                         {"realtime", true},
                                                         {"period_frames", 512},
                                                         {"default", true},
                                                     }})
                                  .dump();

    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    std::ofstream(folders.bundle / "index.html") << exclusive_page(reports.origin(), {flac.string(), wav.string()});
    auto environment = folders.environment(display.name());
    environment["CORVANE_AUDIO_OUTPUT_DEVICES"] = devices.string();
    ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment,
                                                 root.path() / "connector.out", root.path() / "connector.err");
    const bool reported = wait_until(
        [&] { return reports.query_value("/report", "answers").has_value() || !connector.running(); }, 120s);
    const std::string log = read_whole_file(folders.text_log());
    ASSERT_TRUE(reported && reports.query_value("/report", "answers").has_value())
        << "no report; text log:\n" << (log.size() > 12000 ? log.substr(log.size() - 12000) : log);
    const nlohmann::json answers = nlohmann::json::parse(*reports.query_value("/report", "answers"));
    SCOPED_TRACE(answers.dump());

    // The device is listed once among the outputs and once among the renderers.
    ASSERT_TRUE(answers["devices"].value("ok", false));
    int listed = 0;
    for (const auto& device : answers["devices"]["value"]) listed += device.value("name", "") == "Test DAC" ? 1 : 0;
    EXPECT_EQ(listed, 1);
    ASSERT_EQ(answers["renderers"].size(), 1u);
    EXPECT_TRUE(answers["set_default"].value("ok", false)) << answers["set_default"].dump();
    EXPECT_NE(log.find("Captured pre-Corvane default audio output: Test DAC"), std::string::npos);

    // Each file played to its end at its own format, and the device heard exactly its samples.
    struct Expected {
      fs::path file;
      std::string raw_format;
      std::string device_format;
      unsigned rate;
      unsigned bits;
    };
    const std::vector<Expected> expected = {{flac, "s24le", "S24_3LE", 96000, 24}, {wav, "s16le", "S16_LE", 44100, 16}};
    ASSERT_EQ(answers["plays"].size(), expected.size());
    const auto captured = read_bytes(capture);
    std::ifstream segments_file(capture.string() + ".segments");
    std::vector<std::string> segments;
    for (std::string line; std::getline(segments_file, line);) segments.push_back(line);
    ASSERT_EQ(segments.size(), expected.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& play = answers["plays"][i];
      ASSERT_TRUE(play.value("ok", false)) << play.dump();
      EXPECT_TRUE(play["value"].value("success", false)) << play.dump();
      EXPECT_EQ(play["value"].value("transport", ""), "ALSA Exclusive");
      const auto& end = answers["ends"][i];
      EXPECT_TRUE(end.value("ended", false)) << end.dump();
      EXPECT_EQ(end.value("sample_rate", 0u), expected[i].rate);
      EXPECT_EQ(end.value("bit_depth", 0u), expected[i].bits);
      EXPECT_EQ(end.value("device_format", ""), expected[i].device_format);
      EXPECT_EQ(end.value("underrun_samples", 1u), 0u);
      const auto decoded = ffmpeg_decode(expected[i].file, root.path() / ("decoded." + expected[i].raw_format),
                                         expected[i].raw_format);
      ASSERT_GE(captured.size(), offset + decoded.size());
      EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), captured.begin() + static_cast<std::ptrdiff_t>(offset)))
          << expected[i].file;
      EXPECT_EQ(segments[i], std::to_string(offset) + " " + expected[i].device_format + " " +
                                 std::to_string(expected[i].rate) + " 2");
      offset += decoded.size();
    }
    EXPECT_EQ(captured.size(), offset);
    EXPECT_FALSE(fs::exists(capture.string() + ".shared"));
    EXPECT_EQ(log.find("shared mixer"), std::string::npos);
    EXPECT_TRUE(answers["stop"].value("ok", false));
    EXPECT_FALSE(answers["after_stop"]["value"].value("is_playing", true));
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
  });
}

// Finds the device's renderer, plays `file` on it and reports the play's answer; the file plays
// on to its end after that.
std::string play_once_page(const std::string& report_origin, const std::string& file) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
  async function call(name, args) {
    try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args) }; }
    catch (error) { return { ok: false, value: error }; }
  }
  let renderer = null;
  const started = Date.now();
  while (!renderer && Date.now() - started < 30000) {
    const listed = await call('get_renderers', {});
    if (listed.ok) renderer = listed.value.find(function (r) { return r.transport_type === 'local-native'; }) || null;
    if (!renderer) await sleep(300);
  }
  const played = renderer ? await call('play_local_file', { filePath: ')" + file + R"(', rendererId: renderer.id,
                                                      title: 'One', artist: 'Two', album: 'Three', durationSecs: 1 })
                          : { ok: false, value: 'no local renderer' };
  location.href = ')" + report_origin + R"(/report?answers=' + encodeURIComponent(JSON.stringify({ id: renderer && renderer.id, played: played }));
})();
</script></body></html>)";
}

TEST(ExclusiveInTheApp, a_file_played_to_its_end_on_the_computers_own_output_is_reported_as_listened) {
  corvane::testing::NetnsSandbox sandbox("appexclrep", {"10.77.9.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library file";
  TempDir root;
  ASSERT_FALSE(root.path().empty());

  sandbox.run([&] {
    VirtualDisplay display(root.path());
    ASSERT_TRUE(display.ok()) << "Xvfb did not start";
    corvane::FakeCloudProcess cloud({"--api", "127.0.0.3"});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    ConnectorFolders folders(root.path() / "app");
    const fs::path music = root.path() / "music";
    fs::create_directories(music);
    const fs::path wav = music / "cd.wav";
    corvane::fixtures::AudioSpec cd;
    cd.format = corvane::fixtures::AudioFormat::wav;
    cd.seconds = 1.0;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(wav, cd));
    std::ofstream(folders.support / "library_sources.json")
        << nlohmann::json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();
    const fs::path devices = root.path() / "devices.json";
    std::ofstream(devices) << nlohmann::json::array({{{"name", "Test DAC"},
                                                      {"uid", "usb:152a:8750:SER1:0"},
                                                      {"manufacturer", "Topping"},
                                                      {"transport", "usb"},
                                                      {"formats", {"S16_LE", "S24_3LE"}},
                                                      {"rates", {44100, 48000}},
                                                      {"capture", (root.path() / "dac.raw").string()}}})
                                  .dump();
    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    std::ofstream(folders.bundle / "index.html") << play_once_page(reports.origin(), wav.string());
    auto environment = folders.environment(display.name());
    environment["CORVANE_AUDIO_OUTPUT_DEVICES"] = devices.string();
    environment["CORVANE_API_ORIGIN"] = cloud.origin("api");
    environment["SSL_CERT_FILE"] = cloud.ca_file();
    ChildProcess connector = ChildProcess::start({CORVANE_CONNECTOR_BINARY}, environment,
                                                 root.path() / "connector.out", root.path() / "connector.err");
    ASSERT_TRUE(wait_until([&] { return reports.query_value("/report", "answers").has_value() || !connector.running(); },
                           90s) &&
                reports.query_value("/report", "answers").has_value())
        << read_whole_file(folders.text_log());
    const nlohmann::json answers = nlohmann::json::parse(*reports.query_value("/report", "answers"));
    ASSERT_TRUE(answers["played"]["value"].value("success", false)) << answers.dump();

    // The report comes once the output has played the file out and its evidence monitor ends.
    wait_until([&] { return !cloud.events("field_report").empty() || !connector.running(); }, 60s);
    const auto field_reports = cloud.events("field_report");
    ASSERT_EQ(field_reports.size(), 1u) << read_whole_file(folders.text_log());
    const auto& body = field_reports[0]["body"];
    EXPECT_EQ(body["renderer_udn"], answers["id"]) << body;
    EXPECT_EQ(body["transport_type"], "local-native") << body;
    EXPECT_EQ(body["playback_succeeded"], true) << body;
    EXPECT_TRUE(body["failure_reason"].is_null()) << body;
  });
}

}  // namespace
