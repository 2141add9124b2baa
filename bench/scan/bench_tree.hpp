#pragma once
// The tree a scan bench runs on: the folder CORVANE_SCAN_BENCH_TREE names, made by
// bench/scan/make_tree.sh.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

namespace corvane::bench::bench_tree {

// The tree's music folder; none, and the benchmark skipped with a note, when it is not there.
inline std::optional<std::filesystem::path> music_or_skip(benchmark::State& state) {
  const char* root = ::getenv("CORVANE_SCAN_BENCH_TREE");
  if (root == nullptr || !std::filesystem::is_directory(std::filesystem::path(root) / "music")) {
    state.SkipWithError("set CORVANE_SCAN_BENCH_TREE to a tree made by bench/scan/make_tree.sh");
    return std::nullopt;
  }
  return std::filesystem::path(root) / "music";
}

}  // namespace corvane::bench::bench_tree
