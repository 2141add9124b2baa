// The real corvane-connector in a network namespace of its own with fake renderers found by
// its discovery and an HTTPS origin on a second machine of the LAN: the page starts one track
// on two renderers whose start latencies differ (offsets measured, stored, then used), pauses
// and stops the group, starts a group with a member that stops answering, and one with a BluOS
// player beside a renderer, the player handed the calibration and the track from the proxy and
// stopped with the group. Then the page
// plays on one renderer, the connector restarts, and the new page finds that zone in
// localStorage and hears "corvane-zone-restore-ready". The fakes' logs tell what went over the
// wire and when each renderer became audible. The app runs on the shorter playback timings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_bluos_process.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeBluOsProcess;
using corvane::FakeCdnProcess;
using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::PageServer;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string page_prelude() {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  const t = Date.now();
  try { return { ok: true, value: await window.__CORVANE_IPC__.invoke(name, args), t: t, done: Date.now() }; }
  catch (error) { return { ok: false, value: error, t: t, done: Date.now() }; }
}
async function ids(names) {
  const found = {};
  const started = Date.now();
  while (Date.now() - started < 40000) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) found[r.name] = r.id;
    if (names.every(function (n) { return found[n]; })) break;
    await sleep(500);
  }
  return found;
}
)";
}

std::string group_page(const std::string& report_origin, const std::string& track_url) {
  return page_prelude() + R"(
(async function () {
  const id = await ids(['Zone A', 'Zone B', 'Zone C', 'Zone D']);
  const group = function (members) {
    return { renderers: members, uri: ')" + track_url + R"(', title: 'Group', artist: 'Band', album: 'Record',
             formatId: 6, durationSecs: 30 };
  };
  const pair = [{ renderer_id: id['Zone A'], volume: 150 }, { renderer_id: id['Zone B'], volume: null, extra: 1 }];
  const a = { ids: id };
  a.measure = await call('multizone_play', group(pair));
  await sleep(1500);
  a.stagger = await call('multizone_play', group(pair));
  // Past the drift monitor's settling, so that the pause ends a running monitor.
  await sleep()" + std::to_string(corvane::test_support::short_playback::kDriftSettleMs + 2000) + R"();
  a.pause = await call('multizone_pause', {});
  a.stop = await call('multizone_stop', {});
  try { await fetch(')" + report_origin + R"(/ask?what=hang-c'); } catch (e) {}
  await sleep(500);
  a.with_silent = await call('multizone_play', group(pair.concat([{ renderer_id: id['Zone C'] }])));
  a.stop_again = await call('multizone_stop', {});
  a.empty = await call('multizone_play', group([]));
  a.with_bluos = await call('multizone_play', group([{ renderer_id: id['Zone A'] }, { renderer_id: id['Zone D'] }]));
  await sleep(1000);
  a.stop_bluos = await call('multizone_stop', {});
  a.play_one = await call('play_uri', { rendererId: id['Zone A'], uri: ')" + track_url + R"(', title: 'Solo',
                                        artist: 'Band', album: 'Record', formatId: 6, durationSecs: 30 });
  // The play records its session in the background: read it until it names the zone played.
  for (let tries = 0; tries < 300; ++tries) {
    a.session = await call('get_last_playback_session', {});
    if (a.session.ok && a.session.value && a.session.value.zone_id === id['Zone A']) break;
    await sleep(100);
  }
  location.href = ')" + report_origin + R"(/report?t=' + encodeURIComponent(JSON.stringify(a));
})();
</script></body></html>)";
}

std::string restore_page(const std::string& report_origin) {
  return page_prelude() + R"(
const seen = { at_load: localStorage.getItem('corvane_connector_active_zone'),
               meta: localStorage.getItem('corvane_saved_zone_meta'), restore: null };
window.addEventListener('corvane-zone-restore-ready', function (e) {
  seen.restore = e.detail;
  seen.at_event = localStorage.getItem('corvane_connector_active_zone');
});
(async function () {
  const started = Date.now();
  while (!seen.restore && Date.now() - started < 60000) await sleep(200);
  location.href = ')" + report_origin + R"(/report?t=' + encodeURIComponent(JSON.stringify(seen));
})();
</script></body></html>)";
}

std::vector<json> actions_named(const FakeRendererProcess& fake, const std::string& name, std::int64_t from,
                                std::int64_t to) {
  std::vector<json> found;
  for (const auto& action : fake.actions(name)) {
    const auto at = action["unix_ms"].get<std::int64_t>();
    if (at >= from && at <= to) found.push_back(action);
  }
  return found;
}

// The audible start of the group stream on a fake between two instants (monotonic ms).
std::optional<std::int64_t> audible_start(const FakeRendererProcess& fake, const std::string& uri_part,
                                          std::int64_t from_unix, std::int64_t to_unix) {
  std::optional<std::int64_t> found;
  for (const auto& start : fake.events("track_start")) {
    const auto logged = start["unix_ms"].get<std::int64_t>();
    if (logged < from_unix || logged > to_unix + 2000) continue;
    if (start.value("uri", "").find(uri_part) == std::string::npos) continue;
    found = start["at_mono_ms"].get<std::int64_t>();
  }
  return found;
}

TEST(MultizoneInTheApp, a_group_is_measured_then_started_on_stored_offsets_and_the_last_zone_is_restored) {
  // The origin is a second machine of the LAN: the proxy relays from no address of this one.
  corvane::testing::NetnsPair lan("multizone", {"10.77.8.1/24", "10.77.8.2/24", "10.77.8.3/24", "10.77.8.4/24"},
                                  {"10.77.8.5/24", "10.77.8.6/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the track";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  lan.local().run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    const fs::path files = root.path() / "cdn";
    fs::create_directories(files);
    corvane::fixtures::AudioSpec spec;
    spec.seconds = 30;
    ASSERT_TRUE(corvane::fixtures::make_audio_file(files / "track.flac", spec));
    const auto origin = corvane::testing::make_inside<FakeCdnProcess>(
        lan.peer(), std::vector<std::string>{"--bind", "10.77.8.5", "--root", files.string()});
    FakeCdnProcess& cdn = *origin;
    ASSERT_TRUE(cdn.ready());
    // A BluOS player is a machine of the LAN, found by the app's sweep.
    const auto player = corvane::testing::make_inside<FakeBluOsProcess>(
        lan.peer(), std::vector<std::string>{"--bind", "10.77.8.6", "--name", "Zone D"});
    FakeBluOsProcess& zone_d = *player;
    ASSERT_EQ(zone_d.ready_field("port"), "11000");
    FakeRendererProcess zone_a({"--bind", "10.77.8.2", "--name", "Zone A", "--udn", "mz-a", "--notify-interval", "1"});
    FakeRendererProcess zone_b({"--bind", "10.77.8.3", "--name", "Zone B", "--udn", "mz-b", "--notify-interval", "1",
                                "--start-latency-ms", "350"});
    FakeRendererProcess zone_c({"--bind", "10.77.8.4", "--name", "Zone C", "--udn", "mz-c", "--notify-interval", "1"});

    PageServer& reports = run.reports();
    reports.add_page("/report", "<!doctype html><html><body>reported</body></html>");
    reports.add_page("/ask", "ok");
    run.environment()["SSL_CERT_FILE"] = cdn.ca_file();
    corvane::test_support::short_playback::add_to(run.environment());
    run.start(group_page(reports.origin(), cdn.base_url() + "/files/track.flac"));
    bool hung = false;
    const auto reported = run.wait_report("/report", "t", 240s, [&] {
      if (!hung && reports.query_value("/ask", "what")) hung = zone_c.configure("hang=*");
    });
    ASSERT_TRUE(reported) << "no report; text log:\n" << run.log_tail();
    const json a = json::parse(*reported);
    SCOPED_TRACE(a.dump().substr(0, 4000));
    const std::string log = run.log();
    const std::string A = a["ids"]["Zone A"];
    const std::string B = a["ids"]["Zone B"];

    // MEASURE: both results, the offsets stored (B is the slower one), the calibration track
    // stopped before the real start.
    ASSERT_TRUE(a["measure"]["ok"]) << a["measure"].dump();
    ASSERT_EQ(a["measure"]["value"].size(), 2u);
    for (const auto& result : a["measure"]["value"]) EXPECT_TRUE(result["success"]) << result.dump();
    EXPECT_NE(log.find("Behavior 1: MEASURE"), std::string::npos);
    const json profiles = json::parse(read_whole_file(run.folders().home / ".corvane" / "device_sync_profiles.json"));
    ASSERT_TRUE(profiles["profiles"].contains(A) && profiles["profiles"].contains(B)) << profiles.dump();
    EXPECT_GT(profiles["profiles"][B]["offset_ms"].get<int>(), profiles["profiles"][A]["offset_ms"].get<int>());
    const auto measure_from = a["measure"]["t"].get<std::int64_t>();
    const auto measure_to = a["measure"]["done"].get<std::int64_t>();
    EXPECT_EQ(actions_named(zone_a, "Stop", measure_from, measure_to).size(), 1u);
    EXPECT_EQ(actions_named(zone_b, "Stop", measure_from, measure_to).size(), 1u);
    // Volume 150 arrives as 100.
    bool volume_100 = false;
    for (const auto& set : actions_named(zone_a, "SetVolume", measure_from, INT64_MAX)) {
      volume_100 |= set["args"].value("DesiredVolume", "") == "100";
    }
    EXPECT_TRUE(volume_100);

    // STAGGER from the stored offsets: no measurement, the two audible starts close together.
    ASSERT_TRUE(a["stagger"]["ok"]) << a["stagger"].dump();
    EXPECT_NE(log.find("Behavior 2: STAGGER"), std::string::npos);
    const auto stagger_from = a["stagger"]["t"].get<std::int64_t>();
    const auto stagger_to = a["stagger"]["done"].get<std::int64_t>();
    // The group still plays the measured start's track, and a playing renderer starts a URI the
    // moment it is set: each member is stopped once, before its new URI.
    for (const FakeRendererProcess* zone : {&zone_a, &zone_b}) {
      const auto stops = actions_named(*zone, "Stop", stagger_from, stagger_to);
      const auto uris = actions_named(*zone, "SetAVTransportURI", stagger_from, stagger_to);
      EXPECT_EQ(stops.size(), 1u);
      EXPECT_EQ(uris.size(), 1u);
      if (!stops.empty() && !uris.empty()) {
        EXPECT_LT(stops.front()["seq"].get<std::uint64_t>(), uris.front()["seq"].get<std::uint64_t>());
      }
    }
    const auto start_a = audible_start(zone_a, "/stream/", stagger_from, stagger_to);
    const auto start_b = audible_start(zone_b, "/stream/", stagger_from, stagger_to);
    ASSERT_TRUE(start_a && start_b);
    EXPECT_LT(std::abs(*start_a - *start_b), 150) << "A " << *start_a << " B " << *start_b;

    // The drift monitor ran, and the pause ended it; the stop reached both members and not C.
    EXPECT_NE(log.find("[Sync] drift monitor started for 2 devices"), std::string::npos);
    EXPECT_TRUE(a["pause"]["ok"]);
    EXPECT_NE(log.find("drift monitor stopping"), std::string::npos);
    const auto stop_from = a["stop"]["t"].get<std::int64_t>();
    const auto stop_to = a["stop"]["done"].get<std::int64_t>();
    EXPECT_EQ(actions_named(zone_a, "Stop", stop_from, stop_to).size(), 1u);
    EXPECT_EQ(actions_named(zone_b, "Stop", stop_from, stop_to).size(), 1u);
    EXPECT_TRUE(actions_named(zone_c, "Stop", stop_from, stop_to).empty());

    // A member that stopped answering is left out; the others start.
    ASSERT_TRUE(a["with_silent"]["ok"]) << a["with_silent"].dump();
    int started = 0;
    int failed = 0;
    for (const auto& result : a["with_silent"]["value"]) (result["success"] ? started : failed)++;
    EXPECT_EQ(started, 2);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(a["empty"]["value"], "No renderers provided");

    // The BluOS member: a new member, so the group measures; the player is handed the proxy's
    // calibration to repeat, then the proxy's stream of the track, fetches both, and the group
    // stop reaches it.
    ASSERT_TRUE(a["with_bluos"]["ok"]) << a["with_bluos"].dump();
    ASSERT_EQ(a["with_bluos"]["value"].size(), 2u);
    for (const auto& result : a["with_bluos"]["value"]) EXPECT_TRUE(result["success"]) << result.dump();
    ASSERT_TRUE(a["stop_bluos"]["ok"]) << a["stop_bluos"].dump();
    std::vector<std::string> plays;
    bool stopped_after = false;
    for (const auto& target : zone_d.targets()) {
      if (target.starts_with("/Play?url=")) plays.push_back(target);
      if (target == "/Stop" && plays.size() >= 2) stopped_after = true;
    }
    ASSERT_EQ(plays.size(), 2u) << ::testing::PrintToString(zone_d.targets());
    EXPECT_TRUE(plays[0].ends_with("&repeat=1")) << plays[0];
    EXPECT_EQ(plays[1].find("repeat="), std::string::npos) << plays[1];
    EXPECT_NE(plays[1].find("&title=Group&artist=Band&album=Record"), std::string::npos) << plays[1];
    EXPECT_TRUE(stopped_after) << "the group stop did not reach the player";
    std::vector<std::string> fetched;
    for (const auto& fetch : zone_d.events("fetch")) {
      if (fetch.value("status", 0) == 200 && fetch.value("bytes", 0u) > 0) fetched.push_back(fetch.value("url", ""));
    }
    ASSERT_EQ(fetched.size(), 2u) << zone_d.events("fetch").size();
    for (const auto& url : fetched) EXPECT_NE(url.find("/stream/"), std::string::npos) << "not the proxy's: " << url;
    EXPECT_NE(fetched[0], fetched[1]);

    // The single play was recorded as the last session.
    ASSERT_TRUE(a["play_one"]["ok"]) << a["play_one"].dump();
    ASSERT_TRUE(a["session"]["ok"]);
    ASSERT_TRUE(a["session"]["value"].is_object()) << a["session"].dump();
    EXPECT_EQ(a["session"]["value"]["zone_id"], A) << a["session"].dump();
    EXPECT_EQ(a["session"]["value"]["zone_name"], "Zone A");
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << run.log_tail();

    // Restarted with the renderer present: the page finds the zone at load and is told which
    // renderer it is.
    run.stop();
    zone_c.configure("reset");
    reports.add_page("/again/report", "<!doctype html><html><body>reported</body></html>");
    run.start(restore_page(reports.origin() + "/again"), "connector2");
    // A second cold start of the app and its web view: on a loaded machine it takes as long as
    // the first one, whose budget the wait matches in scale.
    const auto reported_again = run.wait_report("/again/report", "t", 180s);
    ASSERT_TRUE(reported_again) << "no report after restart; text log:\n" << run.log_tail();
    const json seen = json::parse(*reported_again);
    // The zone is in localStorage when the page hears the event (seeded at load, again with it).
    EXPECT_EQ(seen["at_event"], A) << seen.dump();
    ASSERT_TRUE(seen["restore"].is_object()) << seen.dump();
    EXPECT_EQ(seen["restore"]["zoneId"], A);
    EXPECT_TRUE(seen["restore"]["volume"].is_number());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << run.log_tail();
  });
}

}  // namespace
