// The tree hash of a whole UI bundle, the check every start runs over `live`. The tree is the
// one bench/ui_bundle/run.sh generates (UI_BUNDLE_BENCH_TREE); its label is the hash, which
// the script compares with a find | sort | sha256sum pipeline over the same tree.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "ui_bundle/bundle_tree.hpp"

namespace {

void tree_hash_of_the_generated_bundle(benchmark::State& state) {
  const char* tree = std::getenv("UI_BUNDLE_BENCH_TREE");
  if (!tree) {
    state.SkipWithError("UI_BUNDLE_BENCH_TREE is not set (run bench/ui_bundle/run.sh)");
    return;
  }
  std::string hash;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto digest = corvane::ui_bundle_update::tree_sha256(tree);
    if (!digest) {
      state.SkipWithError(digest.error().message.c_str());
      return;
    }
    hash = digest->tree_sha256;
    bytes = digest->bytes;
  }
  state.SetLabel(hash);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(tree_hash_of_the_generated_bundle)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
