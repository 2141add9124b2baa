// Track advance, measured: the gap between the end of track N on the fake renderer's own clock
// and the audible start of track N+1, over a run of boundaries, for a renderer that takes the
// queued SetNext track itself and for one that refuses SetNext (the page's plain advance: the
// end is noticed by the transport monitor's poll, then play_uri). The fake's own hand-over is
// the floor of the first. The page of a real corvane-connector (private X display, network
// namespace of its own) keeps the queue as the web interface does.
//
//   advance_bench [boundaries per mode (default 30)]
//
// Needs root (network namespaces), Xvfb and ffmpeg.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/audio_fixtures.hpp"
#include "peers/fake_cdn_process.hpp"
#include "peers/fake_renderer_process.hpp"
#include "support/connector_harness.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using namespace corvane::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kDurations[] = {10, 11, 12};

struct Stats {
  double median = 0;
  double p95 = 0;
  double max = 0;
  std::size_t count = 0;
};

Stats stats_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
  };
  return {at(0.5), at(0.95), samples.back(), samples.size()};
}

std::string connector_binary() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "app" / "corvane-connector").string();
}

// The page's queue: tracks 1, 2, 3, 1, 2, ... told apart by their lengths.
std::string queue_page(const std::string& report_origin, const std::string& cdn, int boundaries) {
  return R"(<!doctype html><html><body><script>
const IPC = window.__CORVANE_IPC__;
const CDN = ')" + cdn + R"(';
const DUR = [10, 11, 12];
const N = )" + std::to_string(boundaries) + R"(;
const events = [];
for (const name of ['transport-state-changed', 'renderer-position-changed', 'renderer-track-ended']) {
  IPC.listen(name, function (e) { events.push({ n: name, p: e.payload, t: Date.now() }); });
}
const sleep = function (ms) { return new Promise(function (done) { setTimeout(done, ms); }); };
async function call(name, args) {
  try { return { ok: true, value: await IPC.invoke(name, args) }; } catch (error) { return { ok: false }; }
}
function heard(name, id, since) {
  return events.filter(function (e) { return e.n === name && e.p.rendererId === id && e.t >= since; });
}
function track(i, R) {
  const k = i % 3;
  return { rendererId: R, uri: CDN + '/files/t' + (k + 1) + '.flac', title: 'Track ' + i, artist: 'A', album: 'B',
           formatId: 6, durationSecs: DUR[k] };
}
async function queue(R, supportsNext) {
  let cur = 0;
  let since = Date.now();
  await call('play_uri', track(0, R));
  let queuedFor = 0, queuedOk = false;
  const until = Date.now() + (N + 2) * 30000;
  while (Date.now() < until && cur < N) {
    await sleep(100);
    const moved = heard('renderer-position-changed', R, since).filter(function (e) {
      return Math.round(e.p.trackDurationSecs) === DUR[(cur + 1) % 3];
    });
    if (moved.length) { cur++; since = moved[0].t + 1; queuedOk = false; continue; }
    const playing = heard('transport-state-changed', R, since).some(function (e) { return e.p.state === 'PLAYING'; }) ||
                    heard('renderer-position-changed', R, since).length > 0;
    if (queuedFor < cur + 1 && playing && cur + 1 <= N) {
      queuedFor = cur + 1;
      const answer = await call('set_next_uri', track(cur + 1, R));
      queuedOk = answer.ok && supportsNext;
    }
    const ended = heard('renderer-track-ended', R, since).length > 0;
    const stopped = heard('transport-state-changed', R, since).some(function (e) { return e.p.state === 'STOPPED'; });
    if (ended || (stopped && !queuedOk)) {
      cur++; queuedFor = cur; queuedOk = false;
      await call('play_uri', track(cur, R));
      // What the play itself passed through (a stop of the loaded track) is no track end.
      since = Date.now();
    }
  }
  await sleep(15000);
  await call('stop', { rendererId: R });
}
(async function () {
  const found = {};
  while (!found.Chain || !found.Plain) {
    const listed = await call('get_renderers', {});
    if (listed.ok) for (const r of listed.value) found[r.name] = r;
    await sleep(300);
  }
  await queue(found.Chain.id, found.Chain.avt_supports_set_next);
  await queue(found.Plain.id, found.Plain.avt_supports_set_next);
  location.href = ')" + report_origin + R"(/report?done=1';
})();
</script></body></html>)";
}

// Gaps from each track's end to the next track's start, on the fake's clock, in ms: every
// start after the first is paired with the latest end at or before it.
std::vector<double> gaps_of(const corvane::FakeRendererProcess& fake) {
  std::vector<std::int64_t> ends;
  for (const auto& end : fake.events("track_end")) ends.push_back(end["at_mono_ms"].get<std::int64_t>());
  std::vector<double> gaps;
  bool first = true;
  for (const auto& start : fake.events("track_start")) {
    const auto at = start["at_mono_ms"].get<std::int64_t>();
    if (std::exchange(first, false)) continue;
    std::optional<std::int64_t> latest;
    for (const auto end : ends) {
      if (end <= at) latest = end;
    }
    if (latest) gaps.push_back(static_cast<double>(at - *latest));
  }
  return gaps;
}

void dump(const char* label, const corvane::FakeRendererProcess& fake) {
  std::fprintf(stderr, "%s:", label);
  for (const auto& event : fake.events()) {
    const std::string kind = event.value("kind", "");
    if (kind == "track_start" || kind == "track_end" || kind == "play") {
      std::fprintf(stderr, " %s@%lld", kind.c_str(), static_cast<long long>(event["at_mono_ms"].get<std::int64_t>()));
    }
  }
  std::fprintf(stderr, "\n");
}

void print(const char* label, const Stats& stats) {
  std::printf("  %-34s n=%-3zu median %7.0f ms   p95 %7.0f ms   max %7.0f ms\n", label, stats.count, stats.median,
              stats.p95, stats.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int boundaries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  corvane::testing::NetnsSandbox sandbox("bench-advance", {"10.77.19.1/24", "10.77.19.2/24", "10.77.19.3/24",
                                                           "10.77.19.4/24"});
  if (!sandbox.available()) {
    std::printf("advance: skipped (network namespaces need root)\n");
    return 0;
  }
  if (!corvane::fixtures::have_ffmpeg()) {
    std::printf("advance: skipped (needs ffmpeg)\n");
    return 0;
  }
  TempDir root;
  const fs::path files = root.path() / "cdn";
  fs::create_directories(files);
  for (int i = 0; i < 3; ++i) {
    corvane::fixtures::AudioSpec spec;
    spec.format = corvane::fixtures::AudioFormat::flac;
    spec.seconds = kDurations[i];
    if (!corvane::fixtures::make_audio_file(files / ("t" + std::to_string(i + 1) + ".flac"), spec)) return 1;
  }
  int status = 0;
  sandbox.run([&] {
    VirtualDisplay display(root.path());
    corvane::FakeCdnProcess cdn({"--bind", "10.77.19.4", "--root", files.string()});
    corvane::FakeRendererProcess chain(
        {"--bind", "10.77.19.2", "--name", "Chain", "--udn", "bench-chain", "--notify-interval", "1"});
    corvane::FakeRendererProcess plain({"--bind", "10.77.19.3", "--name", "Plain", "--udn", "bench-plain",
                                        "--notify-interval", "1", "--no-set-next"});
    ConnectorFolders folders(root.path() / "app");
    PageServer reports;
    reports.add_page("/report", "<!doctype html><html><body>done</body></html>");
    std::ofstream(folders.bundle / "index.html") << queue_page(reports.origin(), cdn.base_url(), boundaries);
    auto environment = folders.environment(display.name());
    environment["SSL_CERT_FILE"] = cdn.ca_file();
    ChildProcess connector = ChildProcess::start({connector_binary()}, environment, root.path() / "connector.out",
                                                 root.path() / "connector.err");
    const auto limit = std::chrono::seconds((boundaries + 3) * 2 * 20 + 60);
    if (!wait_until([&] { return reports.query_value("/report", "done").has_value() || !connector.running(); },
                    std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
      std::printf("advance: the page did not finish\n");
      status = 1;
      return;
    }
    dump("chain", chain);
    dump("plain", plain);
    const Stats chained = stats_of(gaps_of(chain));
    const Stats plained = stats_of(gaps_of(plain));
    std::printf("track advance, gap from the end of track N to track N+1 audible (%d boundaries asked per mode):\n",
                boundaries);
    print("SetNext taken by the renderer", chained);
    print("plain advance (SetNext refused)", plained);
    std::printf("  target: plain advance median under 4000 ms: %s\n", plained.median < 4000 ? "met" : "missed");
  });
  return status;
}
