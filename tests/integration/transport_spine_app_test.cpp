// The page's transport ladder in the real corvane-connector: a fake renderer found by
// discovery, fake-cloud as sign-in and backend (its relay holding the app's bridge), and a
// test page that plays a library file and pauses it. The verification switch takes tiers out
// run by run, so the pause goes over the loopback route, the scheme, the bridge command, its
// own command and at last the cloud relay; the renderer hears it once each time. A page off
// the shell's allow list gets no token and its scheme request runs nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_cloud_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace corvane::transport_spine_e2e {

using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr const char* kApiKey = "anon-key-for-tests";

// Plays the file on Kitchen (again after a moment while the relay is not yet up), pauses it,
// and reports to `report_path`; the first run also sends a pause the table refuses.
std::string ladder_page(const std::string& report_origin, const std::string& report_path, const std::string& flac,
                        bool with_refused_pause) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const IPC = window.__CORVANE_IPC__;
const REPORT = ')" + report_origin + R"(';
const T = { events: [], answers: {}, opened: Math.round(performance.timeOrigin) };
IPC.listen('transport-state-changed', function (e) { T.events.push({ p: e.payload, t: Date.now() }); });
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  const t = Date.now();
  try { const v = await IPC.invoke(name, args); return { ok: true, value: v, t: t, done: Date.now() }; }
  catch (error) { return { ok: false, value: String(error), t: t, done: Date.now() }; }
}
(async function () {
  let K = null;
  for (const until = Date.now() + 40000; !K && Date.now() < until; await sleep(500)) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) if (r.name === 'Kitchen') K = r.id;
  }
  T.k = K;
  const track = { filePath: ')" + flac + R"(', rendererId: K, title: 'One', artist: 'Two', album: 'Three', durationSecs: 60 };
  for (const until = Date.now() + 30000; Date.now() < until; await sleep(1000)) {
    T.answers.play = await call('play_local_file', track);
    if (T.answers.play.ok || !/relay/.test(T.answers.play.value)) break;
  }
  const playing = function () {
    return T.events.some(function (e) { return e.p.rendererId === K && e.p.state === 'PLAYING'; });
  };
  for (const until = Date.now() + 15000; !playing() && Date.now() < until;) await sleep(100);
  // Half a monitor cycle for the play to settle before the pause.
  await sleep()" + std::to_string(corvane::test_support::short_playback::kMonitorCycleMs / 2) + R"();
  T.answers.pause = await call('pause', { rendererId: K });
  if ()" + (with_refused_pause ? "true" : "false") + R"() T.answers.refused = await call('pause', {});
  await sleep(1000);
  T.reported = Date.now();
  location.href = REPORT + ')" + report_path + R"(?k=' + encodeURIComponent(K) + '&t=' + encodeURIComponent(JSON.stringify(T));
})();
</script></body></html>)";
}

// Served by the test's own server, so off the shell's allow list: what it was given, and what
// a transport request through the scheme answers.
constexpr const char* kOffListPage = R"(<!doctype html><html><body><script>
(async function () {
  const k = new URLSearchParams(location.search).get('k');
  const given = function () {
    return { transport: window.__CORVANE_TRANSPORT_TOKEN__ || '', relay: window.__CORVANE_RELAY_TOKEN__ || '',
             port: window.__CORVANE_TRANSPORT_PORT__ || 0 };
  };
  const R = { at_start: given() };
  await new Promise(function (done) { setTimeout(done, 1500); });
  R.after_load = given();
  R.sent = Date.now();
  try {
    const answer = await fetch('corvane-transport://localhost/invoke', { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ command: 'pause', args: { rendererId: k } }) });
    R.scheme = { status: answer.status, body: await answer.text() };
  } catch (error) {
    R.scheme = { error: String(error) };
  }
  await new Promise(function (done) { setTimeout(done, 2000); });
  location.href = '/offlist-done?r=' + encodeURIComponent(JSON.stringify(R));
})();
</script></body></html>)";

// The diagnostic log's lines written after `from` bytes.
std::vector<json> diagnostics_since(const stdfs::path& file, std::uintmax_t from) {
  std::vector<json> lines;
  std::ifstream in(file);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

std::uintmax_t size_of(const stdfs::path& file) {
  std::error_code error;
  const auto size = stdfs::file_size(file, error);
  return error ? 0 : size;
}

std::size_t count_messages(const std::vector<json>& lines, const std::string& category, const std::string& message) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.value("cat", "") == category && line.value("msg", "") == message;
  return count;
}

std::size_t actions_in(const FakeRendererProcess& fake, const std::string& name, std::int64_t from, std::int64_t to) {
  std::size_t count = 0;
  for (const auto& action : fake.actions(name)) {
    const auto at = action["unix_ms"].get<std::int64_t>();
    count += at >= from && at <= to;
  }
  return count;
}

std::string path_used(int tier) { return "[Transport] transport_path_used tier=" + std::to_string(tier) + " command=pause"; }

TEST(TransportSpineInTheApp, each_tier_carries_a_pause_once_and_a_page_off_the_allow_list_runs_nothing) {
  corvane::testing::NetnsSandbox sandbox("spine", {"10.77.9.1/24", "10.77.9.2/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library file";
  sandbox.run([&] {
    TempDir root;
    FakeCloudProcess cloud({"--auth", "127.0.0.2", "--api", "127.0.0.1", "--apikey", kApiKey});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    AppUnderTest app(root.path() / "a");
    ASSERT_TRUE(app.ok()) << "Xvfb did not start";
    const stdfs::path music = root.path() / "music";
    stdfs::create_directories(music);
    const stdfs::path flac = music / "long.flac";
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    spec.seconds = 60;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(flac, spec));
    const auto& support = app.folders().support;
    std::ofstream(support / "library_sources.json")
        << json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();
    const json sign_in{{"refresh_token", cloud.create_family("user-1", "ada@example.com")},
                       {"user_id", "user-1"},
                       {"email", "ada@example.com"}};
    ASSERT_TRUE(corvane::fs::write_file_atomic(support / "auth.json", sign_in.dump(), corvane::fs::FileMode::Private));
    std::string api = cloud.origin("api");
    api.replace(0, std::string("https").size(), "http");  // the page's relay route; the bridge adds TLS
    app.environment() = {{"CORVANE_AUTH_ORIGIN", cloud.origin("auth")}, {"CORVANE_AUTH_APIKEY", kApiKey},
                         {"SSL_CERT_FILE", cloud.ca_file()},         {"CORVANE_API_ORIGIN", api}};
    corvane::test_support::short_playback::add_to(app.environment());
    FakeRendererProcess kitchen({"--bind", "10.77.9.2", "--name", "Kitchen", "--udn", "spine-kitchen",
                                 "--notify-interval", "1"});
    app.reports().add_page("/offlist", kOffListPage);
    app.reports().add_page("/offlist-done", "done");

    struct Run {
      const char* tiers_down;
      int tier;
    };
    const Run runs[] = {{"", 1}, {"1", 2}, {"1,2", 3}, {"1,2,3", 4}, {"1,2,3,4", 5}};
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string("tiers down: ") + run.tiers_down);
      const bool first = run.tier == 1;
      const std::string report_path = first ? "/offlist" : "/report" + std::to_string(run.tier);
      if (!first) app.reports().add_page(report_path, "reported");
      app.environment()["CORVANE_VERIFY_TRANSPORT_TIERS_DOWN"] = run.tiers_down;
      const auto diagnostics_from = size_of(app.folders().diagnostic_log());
      app.start(ladder_page(app.reports().origin(), report_path, flac.string(), first));
      const auto reported = app.wait_report(report_path, "t", 150s);
      ASSERT_TRUE(reported) << "no report; text log:\n" << app.log_tail();
      const json t = json::parse(*reported);
      SCOPED_TRACE(t.dump().substr(0, 3000));
      const auto& answers = t["answers"];
      ASSERT_EQ(answers["play"]["ok"], true) << answers["play"].dump();
      ASSERT_EQ(answers["pause"]["ok"], true) << answers["pause"].dump();
      EXPECT_TRUE(answers["pause"]["value"].is_null());
      const auto pause_at = answers["pause"]["t"].get<std::int64_t>();
      EXPECT_EQ(actions_in(kitchen, "Pause", pause_at, t["reported"].get<std::int64_t>()), 1u) << "heard once";

      const auto diagnostics = diagnostics_since(app.folders().diagnostic_log(), diagnostics_from);
      EXPECT_EQ(count_messages(diagnostics, "js:transport", path_used(run.tier)), 1u) << "the tier that carried it";
      for (int other = 1; other <= 5; ++other) {
        if (other == run.tier) continue;
        EXPECT_EQ(count_messages(diagnostics, "js:transport", path_used(other)), 0u) << other;
      }
      if (run.tier == 5) {
        std::size_t relayed = 0;
        json seen;
        corvane::test_support::wait_until([&] { return (seen = cloud.control("/_control/relay/seen")).is_object(); }, 10s);
        for (const auto& frame : seen["frames"]) {
          relayed += frame.value("type", "") == "transport_result" && frame.value("ok", false) &&
                     frame.value("correlation_id", "").starts_with("relay_");
        }
        EXPECT_EQ(relayed, 2u) << "the play and the pause came back over the relay: " << seen.dump().substr(0, 3000);
      }
      if (!first) continue;

      // A command error at tier 1 ends the ladder there, its failure written once.
      EXPECT_EQ(answers["refused"]["ok"], false);
      EXPECT_EQ(answers["refused"]["value"], "missing rendererId");
      EXPECT_EQ(count_messages(diagnostics, "js:transport",
                               "[Transport] transport_command_failed tier=1 command=pause error=missing rendererId"),
                1u);
      // However often the spine was put into the page, one heartbeat timer ran in it.
      const auto life = t["reported"].get<std::int64_t>() - t["opened"].get<std::int64_t>();
      EXPECT_LE(count_messages(diagnostics, "js:pipe", "event_pipe_heartbeat"), static_cast<std::size_t>(life / 15000 + 2));

      // The page off the allow list.
      const auto off_list = app.wait_report("/offlist-done", "r", 30s);
      ASSERT_TRUE(off_list) << app.log_tail();
      const json r = json::parse(*off_list);
      SCOPED_TRACE(r.dump());
      for (const char* when : {"at_start", "after_load"}) {
        EXPECT_EQ(r[when]["transport"], "") << when;
        EXPECT_EQ(r[when]["relay"], "") << when;
        EXPECT_EQ(r[when]["port"], 0) << when;
      }
      EXPECT_EQ(actions_in(kitchen, "Pause", r["sent"].get<std::int64_t>(), INT64_MAX), 0u) << "the scheme ran nothing";
    }
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << app.log_tail();
  });
}

}  // namespace corvane::transport_spine_e2e
