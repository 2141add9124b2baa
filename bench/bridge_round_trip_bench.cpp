// Round-trip latency of a synchronous command through the real bridge: the page of a running
// corvane-connector (on a private X display, in a network namespace of its own so that its
// discovery never reaches this machine's network) calls get_force_pcm_for_dsd many times in a
// row and measures each call from invoke to answer; the median and 99th percentile are
// reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>

#include <nlohmann/json.hpp>

#include "../tests/support/connector_harness.hpp"
#include "../tests/support/netns_sandbox.hpp"

namespace {

using namespace corvane::test_support;
using namespace std::chrono_literals;

std::string connector_binary() {
  if (const char* given = std::getenv("CORVANE_CONNECTOR_BINARY")) return given;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "app" / "corvane-connector").string();
}

std::string measuring_page(const std::string& report_origin, int calls) {
  return R"(<!doctype html><html><body><script>
(async function () {
  const times = [];
  for (let i = 0; i < 50; ++i) await window.__CORVANE_IPC__.invoke('get_force_pcm_for_dsd', {});
  for (let i = 0; i < )" + std::to_string(calls) + R"(; ++i) {
    const start = performance.now();
    await window.__CORVANE_IPC__.invoke('get_force_pcm_for_dsd', {});
    times.push(performance.now() - start);
  }
  location.href = ')" + report_origin + R"(/report.html?times=' + encodeURIComponent(JSON.stringify(times));
})();
</script></body></html>)";
}

void BM_SyncCommandRoundTripThroughBridge(benchmark::State& state) {
  constexpr int kCalls = 2000;
  corvane::testing::NetnsSandbox sandbox("bench-bridge", {"10.77.0.1/24"});
  if (!sandbox.available()) {
    state.SkipWithError("network namespaces need root (ip netns add failed): the app is never started on this "
                        "machine's own network");
    return;
  }
  // The X server and the app start from this thread, so they live in the namespace too.
  corvane::testing::NetnsSandbox::Entered inside(sandbox);
  if (!inside.inside()) {
    state.SkipWithError("cannot enter the network namespace");
    return;
  }
  TempDir root;
  VirtualDisplay display(root.path());
  if (!display.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  PageServer server;
  server.add_page("/report.html", "<!doctype html><p>done</p>");
  ConnectorFolders folders(root.path());
  std::ofstream(folders.bundle / "index.html") << measuring_page(server.origin(), kCalls);

  for (auto _ : state) {
    ChildProcess connector =
        ChildProcess::start({connector_binary()}, folders.environment(display.name()),
                            root.path() / "connector.out", root.path() / "connector.err");
    if (!wait_until([&] { return server.query_value("/report.html", "times").has_value(); },
                    120s)) {
      state.SkipWithError("the page did not report");
      return;
    }
    std::vector<double> times =
        nlohmann::json::parse(*server.query_value("/report.html", "times")).get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    state.SetIterationTime(0.001 * std::accumulate(times.begin(), times.end(), 0.0));
    state.counters["calls"] = static_cast<double>(times.size());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["max_ms"] = times.back();
    // The page's clock is coarse (about 1 ms), so the mean over all calls is the finer figure.
    state.counters["mean_ms"] = std::accumulate(times.begin(), times.end(), 0.0) /
                                static_cast<double>(times.size());
  }
}
BENCHMARK(BM_SyncCommandRoundTripThroughBridge)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
