// The tree hash of a whole UI bundle, the check every start runs over `live`. The tree is the
// one bench/ui_bundle/run.sh generates (UI_BUNDLE_BENCH_TREE); its label is the hash, which
// the script compares with a find | sort | sha256sum pipeline over the same tree.
// The start's `live` check over a copy of that tree installed as `live` in a data directory
// (UI_BUNDLE_BENCH_DATA): what a start pays before it serves an updated bundle.
// The crawl of a published bundle from the fake cloud's release host into staging, beside
// curl -K fetching the same URLs over one connection (UI_BUNDLE_BENCH_ORIGIN, the entry
// script UI_BUNDLE_BENCH_ENTRY and commit id UI_BUNDLE_BENCH_GIT_SHA, UI_BUNDLE_BENCH_STAGING).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"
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

// Installs the tree as a settled `live`: its entry script carries the commit id, its pin and
// the channel state name its hash.
bool install_as_live(const std::filesystem::path& tree, const std::filesystem::path& data_dir) {
  namespace update = corvane::ui_bundle_update;
  const update::ChannelPaths paths(data_dir);
  std::filesystem::remove_all(paths.root);
  std::filesystem::create_directories(paths.root);
  std::filesystem::copy(tree, paths.live(), std::filesystem::copy_options::recursive);
  update::UiPin pin;
  pin.git_sha = "fedcba9876543210fedcba9876543210fedcba98";
  pin.bundle_hash = "index-bench.js";
  std::ofstream(paths.live() / "assets" / pin.bundle_hash) << "console.log('" << pin.git_sha << "');";
  auto digest = update::tree_sha256(paths.live());
  if (!digest) return false;
  pin.tree_sha256 = digest->tree_sha256;
  std::ofstream(paths.live() / "PIN.json", std::ios::binary) << update::pin_json(pin);
  update::ChannelState state;
  state.schema = 1;
  state.live_git_sha = pin.git_sha;
  state.live_tree_sha256 = pin.tree_sha256;
  return update::write_state(data_dir, state).ok();
}

void live_check_at_start(benchmark::State& state) {
  const char* tree = std::getenv("UI_BUNDLE_BENCH_TREE");
  const char* data = std::getenv("UI_BUNDLE_BENCH_DATA");
  if (!tree || !data) {
    state.SkipWithError("UI_BUNDLE_BENCH_TREE and UI_BUNDLE_BENCH_DATA are not set (run bench/ui_bundle/run.sh)");
    return;
  }
  if (!install_as_live(tree, data)) {
    state.SkipWithError("could not install the tree as live");
    return;
  }
  for (auto _ : state) {
    if (!corvane::ui_bundle_update::apply_boot_channel_state(data)) {
      state.SkipWithError("the installed live tree was not served");
      return;
    }
  }
}
BENCHMARK(live_check_at_start)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
