// Round-trip latency of a synchronous command through the real IPC bridge: from the page's
// `invoke` to the resolution of its promise. Needs a display (run under xvfb-run).
//
// The page times batches of sequential calls with performance.now() (whose resolution WebKit
// coarsens), so each sample is the mean of one batch; the benchmark replays the samples as
// manual iteration times and reports their median and 99th percentile.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace shell = corvane::platform::shell;

namespace {

constexpr int kBatches = 300;
constexpr int kCallsPerBatch = 20;

constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const ipc = window.__CORVANE_IPC__;
  for (let i = 0; i < 200; ++i) await ipc.invoke('ping', { seq: i });
  const samples = [];
  for (let b = 0; b < BATCHES; ++b) {
    const start = performance.now();
    for (let i = 0; i < CALLS; ++i) await ipc.invoke('ping', { seq: i });
    samples.push((performance.now() - start) / CALLS);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(samples) });
})();
</script></body></html>)HTML";

// Milliseconds per call, one entry per batch; empty when the run failed.
std::vector<double> measure_round_trips() {
  std::string page = kPage;
  const auto fill = [&page](std::string_view name, int value) {
    for (auto at = page.find(name); at != std::string::npos; at = page.find(name)) {
      page.replace(at, name.size(), std::to_string(value));
    }
  };
  fill("BATCHES", kBatches);
  fill("CALLS", kCallsPerBatch);

  std::string dir_pattern =
      (std::filesystem::temp_directory_path() / "corvane-bridge-bench-XXXXXX").string();
  if (::mkdtemp(dir_pattern.data()) == nullptr) return {};
  const std::filesystem::path data_dir = dir_pattern;

  std::mutex mutex;
  std::string report;
  auto built =
      shell::Builder("com.quentra.corvane.bench")
          .data_dir(data_dir)
          .allowed_origins({"corvane-app://localhost/*"})
          .window({"main", "Corvane", 640, 480, "corvane-app://localhost/index.html"})
          .uri_scheme("corvane-app",
                      [&](const shell::AppHandle& app, shell::SchemeRequest request,
                          shell::SchemeResponder responder) {
                        if (request.path == "/report") {
                          {
                            std::lock_guard lock(mutex);
                            report = request.body;
                          }
                          responder.respond({200, {{"Content-Type", "text/plain"}}, "ok"});
                          app.exit(0);
                          return;
                        }
                        responder.respond({200, {{"Content-Type", "text/html"}}, page});
                      })
          .on_command([](shell::Invocation invocation) { invocation.responder.resolve("\"pong\""); })
          .on_setup([](const shell::AppHandle& app) {
            std::thread([app] {
              std::this_thread::sleep_for(std::chrono::seconds(120));
              app.exit(124);
            }).detach();
          })
          .build();
  std::vector<double> samples;
  if (built && built->run() == 0) {
    std::lock_guard lock(mutex);
    samples = nlohmann::json::parse(report).get<std::vector<double>>();
  }
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);
  return samples;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

void BM_IpcBridgeRoundTrip(benchmark::State& state) {
  static const std::vector<double> samples = measure_round_trips();
  if (samples.empty()) {
    state.SkipWithError("the bridge run failed (is there a display?)");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    state.SetIterationTime(samples[next++ % samples.size()] / 1000.0);
  }
  state.counters["median_us"] = percentile(samples, 0.5) * 1000.0;
  state.counters["p99_us"] = percentile(samples, 0.99) * 1000.0;
}
BENCHMARK(BM_IpcBridgeRoundTrip)
    ->UseManualTime()
    ->Iterations(kBatches)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
