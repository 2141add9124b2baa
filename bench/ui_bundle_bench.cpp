// The tree hash of a whole UI bundle, the check every start runs over `live`. The tree is the
// one bench/ui_bundle/run.sh generates (UI_BUNDLE_BENCH_TREE); its label is the hash, which
// the script compares with a find | sort | sha256sum pipeline over the same tree.
// The crawl of a published bundle from the fake cloud's release host into staging, beside
// curl -K fetching the same URLs over one connection (UI_BUNDLE_BENCH_ORIGIN, the entry
// script UI_BUNDLE_BENCH_ENTRY and commit id UI_BUNDLE_BENCH_GIT_SHA, UI_BUNDLE_BENCH_STAGING).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/pin_check.hpp"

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

void crawl_of_the_published_bundle(benchmark::State& state) {
  const char* origin = std::getenv("UI_BUNDLE_BENCH_ORIGIN");
  const char* entry = std::getenv("UI_BUNDLE_BENCH_ENTRY");
  const char* git_sha = std::getenv("UI_BUNDLE_BENCH_GIT_SHA");
  const char* staging = std::getenv("UI_BUNDLE_BENCH_STAGING");
  if (!origin || !entry || !git_sha || !staging) {
    state.SkipWithError("UI_BUNDLE_BENCH_ORIGIN, _ENTRY, _GIT_SHA, _STAGING are not set (run bench/ui_bundle/run.sh)");
    return;
  }
  corvane::ui_bundle_update::UiPin pin;
  pin.git_sha = git_sha;
  pin.bundle_hash = entry;
  for (auto _ : state) {
    auto crawled = corvane::ui_bundle_update::crawl_http_to_staging(origin, pin, staging);
    if (!crawled) {
      state.SkipWithError(crawled.error().message.c_str());
      return;
    }
  }
}
BENCHMARK(crawl_of_the_published_bundle)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
