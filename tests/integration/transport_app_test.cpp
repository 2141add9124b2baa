// The real corvane-connector in a network namespace of its own with fake renderers found by
// its discovery: the page plays a 60 s library FLAC and steers it (seek, pause, resume,
// volume, stop, the natural end), reloads itself mid-play, queues and withdraws a next track,
// meets a renderer with a fixed volume, one that stops answering, one paused by Stop and one
// paused by holding its stream. The page records every transport event it hears; the fakes'
// logs say what really went over the wire, with the same wall clock. The app runs on the
// shorter playback timings: its monitor polls every second, not every three.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"
#include "support/short_playback_timings.hpp"

namespace {

using corvane::FakeRendererProcess;
using corvane::test_support::AppUnderTest;
using corvane::test_support::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace timings = corvane::test_support::short_playback;

// The natural end: the page seeks this close to the end of the 60 s track.
constexpr int kSecondsLeftAtEnd = 4;

// The page's common part: call(), sleep(), the event record (kept across reloads in session
// storage), waits on it, and marks sent to the test through the report server.
std::string page_prelude(const std::string& report_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
const IPC = window.__CORVANE_IPC__;
const REPORT = ')" + report_origin + R"(';
const POSITION_PERIOD = )" + std::to_string(timings::kPositionPeriodMs) + R"(;
const MONITOR_CYCLE = )" + std::to_string(timings::kMonitorCycleMs) + R"(;
const VOLUME_POLL = )" + std::to_string(timings::kVolumePollMs) + R"(;
const saved = JSON.parse(sessionStorage.getItem('transport-test') || 'null');
const T = saved || { phase: 'start', events: [], answers: {}, marks: {} };
function save() { sessionStorage.setItem('transport-test', JSON.stringify(T)); }
function hear(name, shape) {
  IPC.listen(name, function (e) {
    T.events.push({ n: name, p: shape ? shape(e.payload) : e.payload, t: Date.now() });
    save();
  });
}
hear('transport-state-changed');
hear('renderer-position-changed');
hear('volume-changed');
hear('renderers-updated', function (list) {
  return list.map(function (r) { return { id: r.id, fixed: r.fixed_volume }; });
});
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  const t = Date.now();
  try { const v = await IPC.invoke(name, args); return { ok: true, value: v, t: t, done: Date.now() }; }
  catch (error) { return { ok: false, value: error, t: t, done: Date.now() }; }
}
async function keep(key, promise) { T.answers[key] = await promise; save(); return T.answers[key]; }
function mark(key) { T.marks[key] = Date.now(); save(); }
function heard(name, id, since) {
  return T.events.filter(function (e) { return e.n === name && e.p.rendererId === id && e.t >= (since || 0); });
}
async function waitFor(test, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) { if (test()) return true; await sleep(100); }
  return test();
}
async function ids(names) {
  const found = {};
  const until = Date.now() + 40000;
  while (Date.now() < until) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) found[r.name] = r.id;
    if (names.every(function (n) { return found[n]; })) break;
    await sleep(500);
  }
  return found;
}
// Tells the test (which watches the report server) to act on a fake, and gives it a moment.
async function ask(what) { await fetch(REPORT + '/ask?what=' + what, { mode: 'no-cors' }).catch(function () {}); await sleep(1000); }
function report() { location.href = REPORT + '/report?t=' + encodeURIComponent(JSON.stringify(T)); }
)";
}

std::string track(const std::string& id, const std::string& path, int seconds) {
  return "{ filePath: '" + path + "', rendererId: " + id + ", title: 'One', artist: 'Two', album: 'Three', durationSecs: " +
         std::to_string(seconds) + " }";
}

// Kitchen: the 60 s track end to end; Cellar: the next track, then silence; Attic: a fixed
// volume.
std::string steering_page(const std::string& report_origin, const std::string& long_flac,
                          const std::string& next_flac) {
  return page_prelude(report_origin) + R"(
(async function () {
  if (T.phase === 'reloading') {
    // A slow page load, longer than a position period: every event sent meanwhile must wait
    // for its end and arrive once.
    const until = Date.now() + POSITION_PERIOD + 1000;
    while (Date.now() < until) {}
    T.phase = 'after-reload';
    mark('reloaded');
  }
  const R = await ids(['Kitchen', 'Cellar', 'Attic']);
  T.ids = R;
  save();
  const K = R.Kitchen;
  if (T.phase === 'start') {
    const play = await keep('play', call('play_local_file', )" + track("K", long_flac, 60) + R"());
    await waitFor(function () { return heard('transport-state-changed', K, play.t).some(function (e) { return e.p.state === 'PLAYING'; }); }, 15000);
    mark('playing');
    await waitFor(function () { return heard('renderer-position-changed', K, T.marks.playing).length >= 2; }, 15000);
    const sought = await keep('seek', call('seek', { rendererId: K, seconds: 30 }));
    await waitFor(function () { return heard('renderer-position-changed', K, sought.done).length >= 1; }, 10000);
    const paused = await keep('pause', call('pause', { rendererId: K }));
    await keep('info_paused', call('get_transport_info', { rendererId: K }));
    await sleep(4000);
    const resumed = await keep('resume', call('play', { rendererId: K }));
    await waitFor(function () { return heard('renderer-position-changed', K, resumed.done).length >= 1; }, 10000);
    T.answers.volume_sets = [];
    for (const v of [10, 20, 30]) {
      T.answers.volume_sets.push(await call('set_volume', { rendererId: K, volume: v }));
      await sleep(50);
    }
    await sleep(700);
    await keep('get_volume', call('get_volume', { rendererId: K }));
    T.phase = 'reloading';
    mark('reload');
    location.reload();
    return;
  }
  await waitFor(function () { return heard('renderer-position-changed', K, T.marks.reloaded).length >= 2; }, 15000);
  await keep('volume_45', call('set_volume', { rendererId: K, volume: 45 }));
  // Two volume polls and more: the monitor, which heard 45 once, must not send it again.
  await sleep(2 * VOLUME_POLL + 1000);
  await keep('stop', call('stop', { rendererId: K }));
  await keep('info_stopped', call('get_transport_info', { rendererId: K }));
  const again = await keep('play_again', call('play_local_file', )" + track("K", long_flac, 60) + R"());
  await waitFor(function () { return heard('transport-state-changed', K, again.t).some(function (e) { return e.p.state === 'PLAYING'; }); }, 15000);
  const near_end = await keep('seek_end', call('seek', { rendererId: K, seconds: )" +
         std::to_string(60 - kSecondsLeftAtEnd) + R"( }));
  await waitFor(function () { return heard('transport-state-changed', K, near_end.done).some(function (e) { return e.p.state === 'STOPPED'; }); }, 25000);
  mark('ended');
  // The monitor's three idle polls, then its exit.
  await sleep(3 * MONITOR_CYCLE + 1000);

  const C = R.Cellar;
  await keep('cellar_play', call('play_local_file', )" + track("C", long_flac, 60) + R"());
  await keep('set_next', call('set_next_uri', { rendererId: C, uri: ')" + next_flac + R"(', title: 'Next & Last',
      artist: 'Two', album: 'Three', formatId: 6, durationSecs: 20 }));
  await keep('clear_next', call('clear_next_uri', { rendererId: C }));
  await keep('gapless_off', call('set_renderer_gapless_enabled', { rendererId: C, enabled: false }));
  await keep('set_next_off', call('set_next_uri', { rendererId: C, uri: ')" + next_flac + R"(', title: 'N',
      artist: 'A', album: 'B', formatId: 6, durationSecs: 20 }));
  await keep('clear_next_off', call('clear_next_uri', { rendererId: C }));

  await keep('attic_volume', call('set_volume', { rendererId: R.Attic, volume: 40 }));
  await waitFor(function () { return T.events.some(function (e) { return e.n === 'renderers-updated' && e.p.some(function (r) { return r.id === R.Attic && r.fixed; }); }); }, 8000);

  await ask('hang-cellar');
  mark('hung');
  const pausing = call('pause', { rendererId: C });
  await keep('kitchen_info_meanwhile', call('get_transport_info', { rendererId: K }));
  await keep('kitchen_volume_meanwhile', call('get_volume', { rendererId: K }));
  await keep('pause_hung', pausing);
  await ask('release-cellar');
  const back = await keep('cellar_resume', call('play', { rendererId: C }));
  await waitFor(function () { return heard('renderer-position-changed', C, back.done).length >= 1; }, 12000);
  report();
})();
</script></body></html>)";
}

// WiiM: paused by Stop and resumed at its latch; Quentra: paused by holding its stream.
std::string pausing_page(const std::string& report_origin, const std::string& long_flac) {
  return page_prelude(report_origin) + R"(
(async function () {
  const R = await ids(['WiiM Mini', 'Quentra Network Bridge']);
  T.ids = R;
  save();
  for (const [key, id] of [['wiim', R['WiiM Mini']], ['hold', R['Quentra Network Bridge']]]) {
    const play = await keep(key + '_play', call('play_local_file', )" + track("id", long_flac, 60) + R"());
    await waitFor(function () { return heard('transport-state-changed', id, play.t).some(function (e) { return e.p.state === 'PLAYING'; }); }, 15000);
    await sleep(POSITION_PERIOD + 1000);
    await keep(key + '_pause', call('pause', { rendererId: id }));
    await keep(key + '_info_paused', call('get_transport_info', { rendererId: id }));
    // Long enough for the held renderer to play out what its buffers took before the halt.
    await sleep(key === 'hold' ? 6000 : 3000);
    const resumed = await keep(key + '_resume', call('play', { rendererId: id }));
    await waitFor(function () { return heard('renderer-position-changed', id, resumed.done).length >= 1; }, 15000);
    await keep(key + '_stop', call('stop', { rendererId: id }));
  }
  report();
})();
</script></body></html>)";
}

// The app with two library files, one 60 s long, the other 20 s, in its one source.
struct AppRun {
  TempDir root;
  std::optional<AppUnderTest> app;
  fs::path long_flac;
  fs::path next_flac;

  bool prepare() {
    app.emplace(root.path());
    if (!app->ok()) return false;
    const fs::path music = root.path() / "music";
    fs::create_directories(music);
    long_flac = music / "long.flac";
    next_flac = music / "next.flac";
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    spec.seconds = 60;
    if (!corvane::fixtures::make_audio_file(long_flac, spec)) return false;
    spec.seconds = 20;
    if (!corvane::fixtures::make_audio_file(next_flac, spec)) return false;
    std::ofstream(app->folders().support / "library_sources.json")
        << json{{"sources", {{{"id", "music"}, {"path", music.string()}, {"label", "Music"}}}}}.dump();
    app->reports().add_page("/report", "<!doctype html><html><body>reported</body></html>");
    app->reports().add_page("/ask", "ok");
    return true;
  }

  std::string origin() { return app->reports().origin(); }
  void start(const std::string& page) {
    timings::add_to(app->environment());
    app->start(page);
  }

  std::optional<json> wait_for_report(const std::function<void(const std::string&)>& on_ask) {
    std::string last_ask;
    const auto reported = app->wait_report("/report", "t", 300s, [&] {
      if (const auto asked = app->reports().query_value("/ask", "what"); asked && *asked != last_ask) {
        last_ask = *asked;
        on_ask(last_ask);
      }
    });
    if (!reported) return std::nullopt;
    return json::parse(*reported);
  }

  std::string log() const { return app->log(); }
  std::string log_tail() const { return app->log_tail(); }
};

std::vector<json> renderer_events(const json& t, const std::string& name, const std::string& id, std::int64_t since = 0) {
  std::vector<json> found;
  for (const auto& event : t["events"]) {
    if (event["n"] == name && event["p"].value("rendererId", "") == id && event["t"].get<std::int64_t>() >= since) {
      found.push_back(event);
    }
  }
  return found;
}

std::vector<json> actions_between(const FakeRendererProcess& fake, const std::string& name, std::int64_t from,
                                  std::int64_t to = INT64_MAX) {
  std::vector<json> found;
  for (const auto& action : fake.actions(name)) {
    const auto at = action["unix_ms"].get<std::int64_t>();
    if (at >= from && at <= to) found.push_back(action);
  }
  return found;
}

std::int64_t at(const json& answer) { return answer["t"].get<std::int64_t>(); }
std::int64_t done(const json& answer) { return answer["done"].get<std::int64_t>(); }
// A command that answered null.
bool null_answer(const json& answer) { return answer.value("ok", false) && answer["value"].is_null(); }

// Renderers are small devices: their socket buffers hold a few seconds of audio, not a whole
// file, so a paced fetch really waits on the server.
void use_small_socket_buffers(const corvane::testing::NetnsSandbox& sandbox) {
  const std::string command = "ip netns exec " + sandbox.name() +
                              " sysctl -q -w net.ipv4.tcp_rmem='4096 8192 16384' net.ipv4.tcp_wmem='4096 8192 16384'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}


TEST(TransportInTheApp, the_page_steers_a_library_track_and_hears_every_transport_event_once) {
  corvane::testing::NetnsSandbox sandbox("transport",
                                         {"10.77.6.1/24", "10.77.6.2/24", "10.77.6.3/24", "10.77.6.4/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library files";
  use_small_socket_buffers(sandbox);
  sandbox.run([&] {
    AppRun run;
    ASSERT_TRUE(run.prepare());
    FakeRendererProcess kitchen({"--bind", "10.77.6.2", "--name", "Kitchen", "--udn", "transport-kitchen",
                                 "--notify-interval", "1"});
    FakeRendererProcess cellar({"--bind", "10.77.6.3", "--name", "Cellar", "--udn", "transport-cellar",
                                "--notify-interval", "1"});
    FakeRendererProcess attic({"--bind", "10.77.6.4", "--name", "Attic", "--udn", "transport-attic",
                               "--notify-interval", "1", "--fixed-volume"});
    run.start(steering_page(run.origin(), run.long_flac.string(), run.next_flac.string()));
    const auto t = run.wait_for_report([&](const std::string& asked) {
      if (asked == "hang-cellar") cellar.configure("hang=*");
      if (asked == "release-cellar") cellar.configure("reset");
    });
    ASSERT_TRUE(t) << "no report; text log:\n" << run.log_tail();
    SCOPED_TRACE(t->dump().substr(0, 6000));
    const auto& answers = (*t)["answers"];
    const auto& marks = (*t)["marks"];
    const std::string K = (*t)["ids"]["Kitchen"];
    const std::string C = (*t)["ids"]["Cellar"];
    const std::string A = (*t)["ids"]["Attic"];
    ASSERT_EQ(answers["play"]["value"].value("success", false), true) << answers["play"].dump();

    // PLAYING from the monitor within one poll cycle of the play's answer, then positions
    // every second cycle with a rising relTimeSecs and the stream's duration.
    const auto states = renderer_events(*t, "transport-state-changed", K, at(answers["play"]));
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front()["p"]["state"], "PLAYING");
    EXPECT_LE(states.front()["t"].get<std::int64_t>() - done(answers["play"]), timings::kMonitorCycleMs + 1000);
    const auto positions = renderer_events(*t, "renderer-position-changed", K, marks["playing"]);
    ASSERT_GE(positions.size(), 2u);
    EXPECT_GT(positions[1]["p"]["relTimeSecs"].get<double>(), positions[0]["p"]["relTimeSecs"].get<double>());
    // No more often than the spacing allows, less the jitter of the page's own clock. A busy
    // machine's late cycle may stretch the gap; a lost event is told by the positions below.
    EXPECT_GE(positions[1]["t"].get<double>() - positions[0]["t"].get<double>(),
              timings::kPositionSpacingMs - timings::kMonitorCycleMs / 2.0);
    EXPECT_NEAR(positions[0]["p"]["trackDurationSecs"].get<double>(), 60.0, 0.5);

    // Seek 30: the fake fetches again from the middle, the proxy answers 206 with the range,
    // and the next position reads about 30.
    EXPECT_TRUE(null_answer(answers["seek"])) << answers["seek"].dump();
    const auto size = fs::file_size(run.long_flac);
    bool ranged = false;
    for (const auto& fetch : kitchen.events("fetch_start")) {
      if (fetch["unix_ms"].get<std::int64_t>() < at(answers["seek"])) continue;
      const std::string range = fetch.value("range", "");
      if (range.empty()) continue;
      const auto from = std::stoull(range.substr(6));
      EXPECT_NEAR(static_cast<double>(from), static_cast<double>(size) / 2, static_cast<double>(size) / 20);
      EXPECT_EQ(fetch["status"], 206);
      EXPECT_EQ(fetch["content_range"], "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
                                            std::to_string(size));
      ranged = true;
      break;
    }
    EXPECT_TRUE(ranged) << "no ranged fetch after the seek";
    const auto after_seek = renderer_events(*t, "renderer-position-changed", K, done(answers["seek"]));
    ASSERT_FALSE(after_seek.empty());
    const double since_seek =
        static_cast<double>(after_seek[0]["t"].get<std::int64_t>() - done(answers["seek"])) / 1000;
    EXPECT_NEAR(after_seek[0]["p"]["relTimeSecs"].get<double>(), 30.0 + since_seek, 2.0);

    // Pause: PAUSED_PLAYBACK, the position held; play goes on from there and positions follow.
    EXPECT_TRUE(null_answer(answers["pause"])) << answers["pause"].dump();
    EXPECT_NE(answers["info_paused"]["value"].get<std::string>().find("PAUSED_PLAYBACK"), std::string::npos);
    EXPECT_TRUE(null_answer(answers["resume"])) << answers["resume"].dump();
    const auto before_pause = renderer_events(*t, "renderer-position-changed", K, done(answers["seek"]));
    const auto after_resume = renderer_events(*t, "renderer-position-changed", K, done(answers["resume"]));
    ASSERT_FALSE(after_resume.empty());
    // The position at the pause, from the last report between the seek and the pause. The page
    // pauses about one position period after the seek, so that report may fall just after the
    // pause: then the seek itself is the anchor (30 s when it was answered, as checked above).
    double at_pause = 30.0 + static_cast<double>(at(answers["pause"]) - done(answers["seek"])) / 1000;
    for (const auto& event : before_pause) {
      const auto reported_at = event["t"].get<std::int64_t>();
      if (reported_at >= at(answers["pause"])) continue;
      at_pause = event["p"]["relTimeSecs"].get<double>() + static_cast<double>(at(answers["pause"]) - reported_at) / 1000;
    }
    const double expected = at_pause + static_cast<double>(after_resume[0]["t"].get<std::int64_t>() -
                                                           done(answers["resume"])) / 1000;
    EXPECT_NEAR(after_resume[0]["p"]["relTimeSecs"].get<double>(), expected, 2.0) << "the pause held the position";

    // Three volumes 50 ms apart: one SetVolume of the last, about 150 ms after it. A loaded
    // machine may leave more than the coalescing window between the app's receipts of two of
    // the page's sets: the burst then ends there, and each burst applies its own last volume.
    // The app takes each set between the page's call and its answer, so two may lie a window
    // apart only when the later answer came a window after the earlier call.
    const auto& sets = answers["volume_sets"];
    ASSERT_EQ(sets.size(), 3u);
    for (const auto& set : sets) EXPECT_TRUE(null_answer(set));
    std::size_t bursts = 1;
    for (std::size_t i = 1; i < sets.size(); ++i) bursts += done(sets[i]) - at(sets[i - 1]) > 150 ? 1 : 0;
    const auto set_volumes = actions_between(kitchen, "SetVolume", at(sets[0]), done(answers["get_volume"]));
    ASSERT_GE(set_volumes.size(), 1u);
    ASSERT_LE(set_volumes.size(), bursts) << json(sets).dump();
    EXPECT_EQ(set_volumes.back()["args"]["DesiredVolume"], "30");
    const auto lag = set_volumes.back()["unix_ms"].get<std::int64_t>() - at(sets[2]);
    EXPECT_GE(lag, 140);
    EXPECT_LE(lag, 600);
    EXPECT_EQ(answers["get_volume"]["value"], 30);

    // The reload: the positions heard go on without a gap or a repeat across it.
    const auto around_reload = renderer_events(*t, "renderer-position-changed", K, done(answers["resume"]));
    ASSERT_GE(around_reload.size(), 4u);
    bool spans_reload = false;
    for (std::size_t i = 1; i < around_reload.size(); ++i) {
      const double before = around_reload[i - 1]["p"]["relTimeSecs"].get<double>();
      const double now = around_reload[i]["p"]["relTimeSecs"].get<double>();
      if (around_reload[i]["t"].get<std::int64_t>() > at(answers["stop"])) break;
      EXPECT_GT(now, before) << "an event heard twice";
      // Whole seconds: one period apart, or a second more where the period's few milliseconds
      // over add up; a lost event makes it two periods.
      EXPECT_LT(now - before, timings::kPositionPeriodMs / 1000.0 + 1.5) << "an event lost";
      spans_reload |= around_reload[i - 1]["t"].get<std::int64_t>() < marks["reload"].get<std::int64_t>() &&
                      around_reload[i]["t"].get<std::int64_t>() > marks["reloaded"].get<std::int64_t>();
    }
    EXPECT_TRUE(spans_reload);

    // Volume monitor: each value once.
    std::vector<int> heard_volumes;
    for (const auto& event : (*t)["events"]) {
      if (event["n"] == "volume-changed" && event["p"]["rendererId"] == K) heard_volumes.push_back(event["p"]["volume"]);
    }
    for (std::size_t i = 1; i < heard_volumes.size(); ++i) EXPECT_NE(heard_volumes[i], heard_volumes[i - 1]);
    EXPECT_NE(std::find(heard_volumes.begin(), heard_volumes.end(), 45), heard_volumes.end());

    // Stop, then the natural end: STOPPED within one cycle of the track's end, and the
    // monitor leaves after its idle cycles.
    EXPECT_TRUE(null_answer(answers["stop"]));
    EXPECT_NE(answers["info_stopped"]["value"].get<std::string>().find("STOPPED"), std::string::npos);
    const auto ended = renderer_events(*t, "transport-state-changed", K, done(answers["seek_end"]));
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back()["p"]["state"], "STOPPED");
    EXPECT_LE(ended.back()["t"].get<std::int64_t>() - done(answers["seek_end"]),
              kSecondsLeftAtEnd * 1000 + timings::kMonitorCycleMs + 1500);
    EXPECT_NE(run.log().find("[TransportMonitor] " + K + " idle for 3 polls"), std::string::npos);

    // The next track: queued after the post-Play delay with escaped DIDL of item 2, withdrawn
    // by clear_next_uri and by turning gapless off; with gapless off nothing is sent.
    EXPECT_TRUE(null_answer(answers["set_next"])) << answers["set_next"].dump();
    const auto queued = actions_between(cellar, "SetNextAVTransportURI", at(answers["set_next"]), done(answers["set_next"]));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_GE(queued[0]["unix_ms"].get<std::int64_t>() - at(answers["set_next"]), 1400);
    EXPECT_NE(queued[0]["args"]["NextURI"].get<std::string>().find("/stream/"), std::string::npos);
    const std::string didl = queued[0]["args"]["NextURIMetaData"];
    EXPECT_NE(didl.find("<item id=\"2\""), std::string::npos) << didl;
    EXPECT_NE(didl.find("Next &amp; Last"), std::string::npos) << didl;
    const auto cleared = actions_between(cellar, "SetNextAVTransportURI", at(answers["clear_next"]),
                                         done(answers["clear_next_off"]));
    ASSERT_EQ(cleared.size(), 2u) << "clear_next_uri and gapless off, nothing after";
    for (const auto& clear : cleared) EXPECT_EQ(clear["args"]["NextURI"], "");
    for (const char* key : {"clear_next", "gapless_off", "set_next_off", "clear_next_off"}) {
      EXPECT_TRUE(null_answer(answers[key])) << key;
    }

    // The fixed-volume renderer is marked in the renderer list.
    bool marked = false;
    for (const auto& event : (*t)["events"]) {
      if (event["n"] != "renderers-updated") continue;
      for (const auto& r : event["p"]) marked |= r["id"] == A && r["fixed"] == true;
    }
    EXPECT_TRUE(marked);

    // A renderer that stops answering: its command fails within the client's limits while the
    // others answer at once; once it answers again, play watches it again.
    EXPECT_EQ(answers["pause_hung"]["ok"], false);
    EXPECT_LT(done(answers["pause_hung"]) - at(answers["pause_hung"]), 3 * timings::kSoapActionTimeoutMs + 1000);
    EXPECT_TRUE(answers["kitchen_info_meanwhile"]["ok"]);
    EXPECT_LT(done(answers["kitchen_info_meanwhile"]) - at(answers["kitchen_info_meanwhile"]), 1000);
    EXPECT_LT(done(answers["kitchen_volume_meanwhile"]) - at(answers["kitchen_volume_meanwhile"]), 1000);
    EXPECT_TRUE(null_answer(answers["cellar_resume"]));
    EXPECT_FALSE(renderer_events(*t, "renderer-position-changed", C, done(answers["cellar_resume"])).empty());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << run.log_tail();
  });
}

TEST(TransportInTheApp, renderers_paused_by_stop_or_by_holding_their_stream_resume_where_they_were) {
  corvane::testing::NetnsSandbox sandbox("pausing", {"10.77.7.1/24", "10.77.7.2/24", "10.77.7.3/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces need root";
  if (!corvane::fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg for the library files";
  use_small_socket_buffers(sandbox);
  sandbox.run([&] {
    AppRun run;
    ASSERT_TRUE(run.prepare());
    FakeRendererProcess wiim({"--bind", "10.77.7.2", "--name", "WiiM Mini", "--manufacturer", "Linkplay Technology Inc.",
                              "--udn", "transport-wiim", "--notify-interval", "1"});
    FakeRendererProcess hold({"--bind", "10.77.7.3", "--name", "Quentra Network Bridge", "--manufacturer", "Quentra",
                              "--udn", "transport-hold", "--notify-interval", "1", "--fault-on", "Pause=701"});
    run.start(pausing_page(run.origin(), run.long_flac.string()));
    const auto t = run.wait_for_report([](const std::string&) {});
    ASSERT_TRUE(t) << "no report; text log:\n" << run.log_tail();
    SCOPED_TRACE(t->dump().substr(0, 6000));
    const auto& answers = (*t)["answers"];
    const std::string W = (*t)["ids"]["WiiM Mini"];
    const std::string H = (*t)["ids"]["Quentra Network Bridge"];

    // Stop-for-pause: Stop at pause, then SetAVTransportURI, Play and a seek back to the latch.
    EXPECT_TRUE(null_answer(answers["wiim_pause"])) << answers["wiim_pause"].dump();
    EXPECT_TRUE(null_answer(answers["wiim_resume"])) << answers["wiim_resume"].dump();
    EXPECT_TRUE(actions_between(wiim, "Pause", at(answers["wiim_pause"])).empty());
    EXPECT_EQ(actions_between(wiim, "Stop", at(answers["wiim_pause"]), done(answers["wiim_pause"])).size(), 1u);
    const auto reset = actions_between(wiim, "SetAVTransportURI", at(answers["wiim_resume"]), done(answers["wiim_resume"]));
    const auto play = actions_between(wiim, "Play", at(answers["wiim_resume"]), done(answers["wiim_resume"]));
    const auto seek = actions_between(wiim, "Seek", at(answers["wiim_resume"]), done(answers["wiim_resume"]));
    ASSERT_EQ(reset.size(), 1u);
    ASSERT_FALSE(play.empty());
    ASSERT_EQ(seek.size(), 1u);
    EXPECT_LT(reset[0]["seq"], play[0]["seq"]);
    EXPECT_LT(play[0]["seq"], seek[0]["seq"]);
    const auto before = renderer_events(*t, "renderer-position-changed", W, at(answers["wiim_play"]));
    json last_before;
    for (const auto& event : before) {
      if (event["t"].get<std::int64_t>() < at(answers["wiim_pause"])) last_before = event;
    }
    ASSERT_FALSE(last_before.is_null());
    const double latched = last_before["p"]["relTimeSecs"].get<double>() +
                           static_cast<double>(at(answers["wiim_pause"]) - last_before["t"].get<std::int64_t>()) / 1000;
    const std::string target = seek[0]["args"]["Target"];
    const double target_secs = std::stoi(target.substr(0, 2)) * 3600 + std::stoi(target.substr(3, 2)) * 60 +
                               std::stoi(target.substr(6, 2));
    EXPECT_NEAR(target_secs, latched, 2.0);
    const auto wiim_after = renderer_events(*t, "renderer-position-changed", W, done(answers["wiim_resume"]));
    ASSERT_FALSE(wiim_after.empty());
    EXPECT_GE(wiim_after[0]["p"]["relTimeSecs"].get<double>(), latched - 2.0);

    // Hold-pause: Pause refused, the proxy stops sending (the fetch stops), the transport
    // info answers PAUSED_PLAYBACK; resume lifts the halt and the stream flows again.
    EXPECT_TRUE(null_answer(answers["hold_pause"])) << answers["hold_pause"].dump();
    EXPECT_NE(answers["hold_info_paused"]["value"].get<std::string>().find("PAUSED_PLAYBACK"), std::string::npos);
    EXPECT_TRUE(null_answer(answers["hold_resume"])) << answers["hold_resume"].dump();
    // The renderer plays out what its buffers took, then finds the stream cut short; every
    // reconnect while held gets nothing.
    std::uint64_t bytes_while_held = 0;
    bool cut = false;
    for (const auto& fetch : hold.events("fetch_end")) {
      const auto when = fetch["unix_ms"].get<std::int64_t>();
      if (when <= at(answers["hold_pause"]) || when >= at(answers["hold_resume"])) continue;
      if (fetch["range"].is_null()) cut |= fetch.value("error", "").find("early eof") != std::string::npos;
      else bytes_while_held += fetch["bytes"].get<std::uint64_t>();
    }
    EXPECT_TRUE(cut) << "the held stream was not cut: " << json(hold.events("fetch_end")).dump();
    EXPECT_EQ(bytes_while_held, 0u);
    bool flowing = false;
    for (const auto& fetch : hold.events("fetch_start")) {
      flowing |= fetch["unix_ms"].get<std::int64_t>() > done(answers["hold_resume"]) - 500 && fetch["status"] == 206;
    }
    EXPECT_TRUE(flowing) << "no stream after the halt was lifted: " << json(hold.events("fetch_start")).dump();
    const auto hold_after = renderer_events(*t, "renderer-position-changed", H, done(answers["hold_resume"]));
    EXPECT_FALSE(hold_after.empty());
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "text log:\n" << run.log_tail();
  });
}

}  // namespace
