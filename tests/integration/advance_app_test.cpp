// The real corvane-connector in a network namespace of its own with fake renderers found by
// its discovery, each crossing track boundaries its own way. The page keeps a queue of three
// HTTPS tracks (from an origin on a second machine of the LAN) as the web interface does: the
// next track queued with set_next_uri while one plays, the next played with play_uri on
// "renderer-track-ended" or when the renderer stops at a track end with nothing queued. The
// fakes' logs say what was heard and when.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeCdnProcess;
using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The app's windows around a track boundary at three eighths of the product's: the early-end
// gate and the auto-resume 3 s (8 s), the SetNext verification and the monitor's hand-over
// hold 2.6 s (7 s), the checks that a plain advance plays at 1.1 s and 3 s (3 s and 8 s).
constexpr auto kBoundaryWindow = 3000ms;
// Each track outlasts the boundary windows of the one before it.
constexpr int kDurations[] = {4, 5, 6};
// The frozen track: whole seconds of RelTime read its duration once it freezes 0.2 s before
// its end.
constexpr double kFrozenSeconds = 4.6;
// The app polls the transport every second, not the product's 3 s; its positions still come
// every second poll, two seconds apart (samples less than a second apart may read the same
// whole second of RelTime). Its stall watchdog ends a track whose position stood still for
// 4 s, two samples, as the product's 10 s are nearly two of its samples 6 s apart.
constexpr auto kTransportPoll = 1000ms;
constexpr auto kStallWatchdog = 4000ms;

std::string advance_page(const std::string& report_origin, const std::string& cdn) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const IPC = window.__CORVANE_IPC__;
const REPORT = ')" + report_origin + R"(';
const CDN = ')" + cdn + R"(';
const DUR = [)" + std::to_string(kDurations[0]) + "," + std::to_string(kDurations[1]) + "," +
         std::to_string(kDurations[2]) + R"(];
const STALL_MS = )" + std::to_string(kStallWatchdog.count()) + R"(;
const WINDOW_MS = )" + std::to_string(kBoundaryWindow.count()) + R"(;
const T = { events: [], runs: {}, marks: {} };
function hear(name) {
  IPC.listen(name, function (e) { T.events.push({ n: name, p: e.payload, t: Date.now() }); });
}
hear('transport-state-changed');
hear('renderer-position-changed');
hear('renderer-track-ended');
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  const t = Date.now();
  try { const v = await IPC.invoke(name, args); return { ok: true, value: v, t: t, done: Date.now() }; }
  catch (error) { return { ok: false, value: String(error), t: t, done: Date.now() }; }
}
function heard(name, id, since) {
  return T.events.filter(function (e) { return e.n === name && e.p.rendererId === id && e.t >= since; });
}
function track(i, R) {
  return { rendererId: R, uri: CDN + '/files/t' + (i + 1) + '.flac', title: 'Track ' + (i + 1), artist: 'A',
           album: 'B', formatId: 6, durationSecs: DUR[i] };
}
async function renderers(names) {
  const found = {};
  const until = Date.now() + 40000;
  while (Date.now() < until) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) found[r.name] = r;
    if (names.every(function (n) { return found[n]; })) break;
    await sleep(500);
  }
  return found;
}
// The web interface's queue of three on one renderer; ends an auto-resume window after the last
// track stopped.
async function queue(key, R, supportsNext) {
  const run = T.runs[key] = { id: R, plays: [], nexts: [], advanced: [], start: Date.now() };
  let cur = 0;
  run.plays.push(await call('play_uri', track(0, R)));
  let since = run.plays[0].t;
  let queuedFor = 0, queuedOk = false, finishedAt = 0;
  const until = Date.now() + 120000;
  while (Date.now() < until) {
    await sleep(200);
    const moved = heard('renderer-position-changed', R, since).filter(function (e) {
      return cur < 2 && Math.round(e.p.trackDurationSecs) === DUR[cur + 1];
    });
    if (cur < 2 && moved.length > 0) {
      cur++; since = moved[0].t + 1; queuedOk = false;
      run.advanced.push({ to: cur, t: moved[0].t, owner: moved[0].p.setnextOwner || null });
      continue;
    }
    const playing = heard('transport-state-changed', R, since).some(function (e) { return e.p.state === 'PLAYING'; }) ||
                    heard('renderer-position-changed', R, since).length > 0;
    if (cur < 2 && queuedFor < cur + 1 && playing) {
      queuedFor = cur + 1;
      const answer = await call('set_next_uri', track(cur + 1, R));
      queuedOk = answer.ok && supportsNext;
      run.nexts.push({ to: cur + 1, answer: answer });
    }
    const ended = heard('renderer-track-ended', R, since).length > 0;
    const stopped = heard('transport-state-changed', R, since).some(function (e) { return e.p.state === 'STOPPED'; });
    if (cur < 2 && (ended || (stopped && !queuedOk))) {
      cur++; queuedFor = cur; queuedOk = false;
      const played = await call('play_uri', track(cur, R));
      run.plays.push(played);
      // What the play itself passed through (a stop of the loaded track) is no track end.
      since = played.done;
      continue;
    }
    if (cur === 2 && (ended || stopped)) {
      if (!finishedAt) finishedAt = Date.now();
      if (Date.now() - finishedAt > WINDOW_MS) break;
    }
  }
  run.done = Date.now();
}
(async function () {
  const found = await renderers(['Gapless', 'Refuser', 'Loader', 'Freezer', 'Stopper']);
  T.ids = {};
  for (const name in found) T.ids[name] = found[name].id;
  await queue('gapless', found.Gapless.id, found.Gapless.avt_supports_set_next);
  await queue('refused', found.Refuser.id, found.Refuser.avt_supports_set_next);
  await queue('loader', found.Loader.id, found.Loader.avt_supports_set_next);

  // Frozen 0.2 s before its end while the engine owns the advance (the next track queued):
  // played on until the stall watchdog's track end, then twice the watchdog's time to hear a
  // second one.
  const F = found.Freezer.id;
  const frozen = track(0, F);
  frozen.uri = CDN + '/files/f1.flac';
  T.marks.freeze_play = (await call('play_uri', frozen)).t;
  await sleep(2000);
  T.runs.freeze_next = await call('set_next_uri', track(1, F));
  const freezeUntil = Date.now() + 40000;
  while (Date.now() < freezeUntil && heard('renderer-track-ended', F, T.marks.freeze_play).length === 0) await sleep(200);
  await sleep(2 * STALL_MS);
  await call('stop', { rendererId: F });

  // Stopped by the user 2 s before the end with the next track queued: no track end, no
  // fallback, through the track's end and an auto-resume window after it.
  const S = found.Stopper.id;
  T.marks.stopper_play = (await call('play_uri', track(0, S))).t;
  await sleep(1000);
  T.runs.stopper_next = await call('set_next_uri', track(1, S));
  await sleep(T.marks.stopper_play + (DUR[0] - 2) * 1000 - Date.now());
  T.runs.stopper_stop = await call('stop', { rendererId: S });
  await sleep(2000 + WINDOW_MS + 2000);
  location.href = REPORT + '/report?t=' + encodeURIComponent(JSON.stringify(T));
})();
</script></body></html>)";
}

std::vector<json> events_of(const json& t, const std::string& name, const std::string& id, std::int64_t since = 0) {
  std::vector<json> found;
  for (const auto& event : t["events"]) {
    if (event["n"] == name && event["p"].value("rendererId", "") == id && event["t"].get<std::int64_t>() >= since) {
      found.push_back(event);
    }
  }
  return found;
}

// The lines of a log that name a renderer.
std::string lines_naming(const std::string& log, const std::string& id) {
  std::string found;
  std::size_t start = 0;
  while (start < log.size()) {
    const auto end = std::min(log.find('\n', start), log.size());
    const std::string_view line(log.data() + start, end - start);
    if (line.find(id) != std::string_view::npos) found.append(line).append("\n");
    start = end + 1;
  }
  return found;
}

// The tracks a fake started, in order: their URIs must be three distinct ones heard once each,
// and nothing after the third.
void expect_three_tracks_once_in_order(const FakeRendererProcess& fake, const std::string& label) {
  const auto starts = fake.events("track_start");
  std::vector<std::string> uris;
  for (const auto& start : starts) uris.push_back(start.value("uri", ""));
  ASSERT_EQ(uris.size(), 3u) << label << ": " << json(uris).dump();
  EXPECT_EQ(std::set<std::string>(uris.begin(), uris.end()).size(), 3u) << label << ": " << json(uris).dump();
  // Each started after the previous one ended (by the fake's clock), with the length it has.
  const auto ends = fake.events("track_end");
  ASSERT_GE(ends.size(), 3u) << label;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i].value("uri", ""), uris[i]) << label;
    const auto played = ends[i]["at_mono_ms"].get<std::int64_t>() - starts[i]["at_mono_ms"].get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(played), kDurations[i] * 1000.0, 300.0) << label << " track " << i + 1;
    if (i > 0) {
      EXPECT_GE(starts[i]["at_mono_ms"].get<std::int64_t>(), ends[i - 1]["at_mono_ms"].get<std::int64_t>());
    }
  }
}

TEST(AdvanceInTheApp, three_track_queues_cross_their_boundaries_and_stalls_and_stops_behave) {
  // The origin is a second machine of the LAN: the proxy relays from no address of this one.
  corvane::testing::NetnsPair lan(
      "advance", {"10.77.18.1/24", "10.77.18.2/24", "10.77.18.3/24", "10.77.18.4/24", "10.77.18.5/24", "10.77.18.6/24"},
      {"10.77.18.7/24"});
  if (!lan.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the tracks";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const fs::path files = root.path() / "cdn";
  fs::create_directories(files);
  for (int i = 0; i < 3; ++i) {
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    spec.seconds = kDurations[i];
    ASSERT_TRUE(corvane::fixtures::make_audio_file(files / ("t" + std::to_string(i + 1) + ".flac"), spec));
  }
  corvane::fixtures::AudioSpec frozen_spec;
  frozen_spec.format = corvane::fixtures::AudioFormat::flac;
  frozen_spec.seconds = kFrozenSeconds;
  ASSERT_TRUE(corvane::fixtures::make_audio_file(files / "f1.flac", frozen_spec));

  lan.local().run([&] {
    AppUnderTest run(root.path());
    ASSERT_TRUE(run.ok()) << "Xvfb did not start";
    const auto origin = corvane::testing::make_inside<FakeCdnProcess>(
        lan.peer(), std::vector<std::string>{"--bind", "10.77.18.7", "--root", files.string()});
    FakeCdnProcess& cdn = *origin;
    ASSERT_TRUE(cdn.ready());
    const std::vector<std::string> common = {"--notify-interval", "1", "--prefetch-ms", "4000"};
    const auto fake = [&](const std::string& address, const std::string& name, std::vector<std::string> extra) {
      std::vector<std::string> arguments = {"--bind", address, "--name", name, "--udn", "advance-" + name};
      arguments.insert(arguments.end(), common.begin(), common.end());
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      return std::make_unique<FakeRendererProcess>(arguments);
    };
    const auto gapless = fake("10.77.18.2", "Gapless", {});
    const auto refuser = fake("10.77.18.3", "Refuser", {"--no-set-next"});
    const auto loader = fake("10.77.18.4", "Loader", {"--next-mode", "load-stop"});
    const auto freezer = fake("10.77.18.5", "Freezer", {"--freeze-near-end-ms", "200"});
    const auto stopper = fake("10.77.18.6", "Stopper", {});

    run.reports().add_page("/report", "<!doctype html><html><body>reported</body></html>");
    run.environment()["SSL_CERT_FILE"] = cdn.ca_file();
    run.environment()["CORVANE_TRANSPORT_MONITOR_CYCLE_MS"] = std::to_string(kTransportPoll.count());
    run.environment()["CORVANE_STALL_WATCHDOG_MS"] = std::to_string(kStallWatchdog.count());
    run.environment()["CORVANE_BOUNDARY_WINDOW_MS"] = std::to_string(kBoundaryWindow.count());
    corvane::test_support::short_playback::add_discovery_windows_to(run.environment());
    run.start(advance_page(run.reports().origin(), cdn.base_url()));
    const auto reported = run.wait_report("/report", "t", 420s);
    const std::string log = run.log();
    ASSERT_TRUE(reported) << "no report; text log:\n" << run.log_tail();
    const json t = json::parse(*reported);
    SCOPED_TRACE(t["runs"].dump().substr(0, 6000));
    const auto& runs = t["runs"];

    // (a) SetNext taken by the renderer itself: each boundary reported with the device as
    // owner, no track end announced, both boundaries counted gapless.
    {
      SCOPED_TRACE("gapless");
      expect_three_tracks_once_in_order(*gapless, "gapless");
      const auto& run = runs["gapless"];
      EXPECT_EQ(run["plays"].size(), 1u);
      ASSERT_EQ(run["advanced"].size(), 2u);
      for (const auto& advanced : run["advanced"]) EXPECT_EQ(advanced["owner"], "device");
      EXPECT_TRUE(events_of(t, "renderer-track-ended", run["id"]).empty());
      EXPECT_EQ(gapless->events("play").size(), 1u);
      const std::string id = run["id"];
      EXPECT_NE(log.find("[gapless_coverage] renderer=" + id + " class=gapless setnext_consumed=true"),
                std::string::npos);
    }
    // (b) SetNext refused: the web view plays each next track after STOPPED, and each plain
    // advance is confirmed playing.
    {
      SCOPED_TRACE("refused");
      expect_three_tracks_once_in_order(*refuser, "refused");
      const auto& run = runs["refused"];
      ASSERT_EQ(run["plays"].size(), 3u);
      for (const auto& play : run["plays"]) EXPECT_TRUE(play["ok"].get<bool>()) << play.dump();
      EXPECT_TRUE(refuser->actions("SetNextAVTransportURI").empty());
      const std::string id = run["id"];
      std::size_t confirmed = 0;
      for (auto at = log.find("[PlainAdvanceConfirm] advance_confirm_ok renderer=" + id + " ");
           at != std::string::npos; at = log.find("[PlainAdvanceConfirm] advance_confirm_ok renderer=" + id + " ", at + 1)) {
        ++confirmed;
      }
      EXPECT_EQ(confirmed, 2u);
    }
    // (c) SetNext accepted, the renderer stops with the queued track loaded: one Play nudge
    // per boundary starts it.
    {
      SCOPED_TRACE("loader");
      expect_three_tracks_once_in_order(*loader, "loader");
      const auto& run = runs["loader"];
      EXPECT_EQ(run["plays"].size(), 1u);
      ASSERT_EQ(run["advanced"].size(), 2u);
      for (const auto& advanced : run["advanced"]) EXPECT_EQ(advanced["owner"], "device");
      EXPECT_EQ(loader->events("play").size(), 3u);  // the play, then one nudge per boundary
      const std::string id = run["id"];
      EXPECT_NE(log.find("[SetNext boundary] renderer=" + id + " setnext_armed=true owner=device outcome=nudged"),
                std::string::npos);
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "the loader's log lines:\n" << lines_naming(log, id);
    }
    // The frozen renderer: one track end, from the stall watchdog, no sooner than its time
    // after the freeze.
    {
      SCOPED_TRACE("freezer");
      const std::string id = t["ids"]["Freezer"];
      const auto ended = events_of(t, "renderer-track-ended", id);
      if (ended.size() != 1) ADD_FAILURE() << "the freezer's log lines:\n" << lines_naming(log, id);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0]["p"]["source"], "stall-watchdog");
      const auto frozen = freezer->events("frozen_near_end");
      ASSERT_EQ(frozen.size(), 1u);
      EXPECT_GE(ended[0]["t"].get<std::int64_t>() - frozen[0]["unix_ms"].get<std::int64_t>(), kStallWatchdog.count());
    }
    // The user's stop 2 s before the end: the boundary's verification ends on the stop, no
    // track end, nothing played after it.
    {
      SCOPED_TRACE("stopper");
      const std::string id = t["ids"]["Stopper"];
      EXPECT_TRUE(runs["stopper_stop"]["ok"].get<bool>());
      EXPECT_TRUE(events_of(t, "renderer-track-ended", id).empty());
      EXPECT_EQ(stopper->events("play").size(), 1u);
      EXPECT_EQ(stopper->events("track_start").size(), 1u);
      EXPECT_EQ(log.find("[boundary_auto_resume] attempt 1/2 renderer=" + id), std::string::npos);
    }
  });
}

}  // namespace
