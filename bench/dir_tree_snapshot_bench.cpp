// The freshness snapshot a scan takes of its folder's directories after ingest: every
// directory's modification time, on a tree made by bench/scan/make_tree.sh.
//
//   bench/scan/make_tree.sh /var/tmp/scan-tree 10000
//   CORVANE_SCAN_BENCH_TREE=/var/tmp/scan-tree taskset -c 5-8 build/bench/dir_tree_snapshot_bench

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "corvane-local/scanner/change_detection.hpp"

namespace {

std::optional<std::filesystem::path> tree_root() {
  const char* root = ::getenv("CORVANE_SCAN_BENCH_TREE");
  if (root == nullptr || !std::filesystem::is_directory(std::filesystem::path(root) / "music")) return std::nullopt;
  return std::filesystem::path(root) / "music";
}

void capture_dir_tree_snapshot(benchmark::State& state) {
  const auto music = tree_root();
  if (!music) {
    state.SkipWithError("set CORVANE_SCAN_BENCH_TREE to a tree made by bench/scan/make_tree.sh");
    return;
  }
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
