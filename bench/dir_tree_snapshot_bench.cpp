// The freshness snapshot a scan takes of its folder's directories after ingest: every
// directory's modification time, on a tree made by bench/scan/make_tree.sh.
//
//   bench/scan/make_tree.sh /var/tmp/scan-tree 10000
//   CORVANE_SCAN_BENCH_TREE=/var/tmp/scan-tree taskset -c 5-8 build/bench/dir_tree_snapshot_bench

#include <benchmark/benchmark.h>

#include <cstddef>

#include "scan/bench_tree.hpp"
#include "corvane-local/scanner/change_detection.hpp"

namespace {

void capture_dir_tree_snapshot(benchmark::State& state) {
  const auto music = corvane::bench::bench_tree::music_or_skip(state);
  if (!music) return;
  std::size_t directories = 0;
  for (auto _ : state) {
    auto snapshot = corvane::local::scanner::change_detection::capture_dir_tree_snapshot(*music);
    if (!snapshot.ok()) {
      state.SkipWithError(snapshot.error().message.c_str());
      return;
    }
    directories = snapshot->entries.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["directories"] = static_cast<double>(directories);
}
BENCHMARK(capture_dir_tree_snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
