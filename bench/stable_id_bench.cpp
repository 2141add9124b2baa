// The post-scan stable-id refresh on its own, at four catalogue sizes and in both layouts of the
// scan benchmark's trees (an album's tracks together, or scattered over the catalogue): every
// album, artist and track of a freshly laid catalogue without ids is given its id, as on the first
// refresh of a catalogue filled before its stable-id table existed (a program's first scan fills
// a catalogue whose table its start-up made, and gives the ids as it writes). The cost per track, wall and CPU, should stay flat from the small catalogue to the large one.
//
//   build/bench/stable_id_bench

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "scan/process_usage.hpp"
#include "synthetic_catalog.hpp"

namespace {

namespace commands = corvane::local_library::commands;
using Clock = std::chrono::steady_clock;

constexpr int kTracksPerAlbum = 10;
constexpr int kArtists = 50;

// A catalogue of `tracks` tracks in albums of ten across fifty artists, in a directory of its
// own with an engine handle of its own, with no stable ids yet; answers the handle.
corvane::local_core_adapter::LocalCoreHandle& lay_catalogue(int tracks, bool scattered) {
  static std::string root;
  static std::unique_ptr<corvane::local_core_adapter::LocalCoreHandle> core;
  if (core) corvane::local_core_adapter::release_catalog_db_handles(*core);
  core = std::make_unique<corvane::local_core_adapter::LocalCoreHandle>();
  if (!root.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  root = (std::filesystem::temp_directory_path() / "corvane-stable-id-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    return true;
  }();
  (void)cleaned_at_exit;
  ::setenv("CORVANE_SUPPORT_DIR", (std::filesystem::path(root) / "data").c_str(), 1);
  if (!commands::ensure_library_write_initialized(*core)) std::abort();
  auto db = corvane::local_library::library_sqlite::open_library_connection(false);
  if (!db) std::abort();
  const std::string sql =
      "BEGIN;" +
      corvane::bench::synthetic_catalog_sql(
          {.tracks = tracks, .tracks_per_album = kTracksPerAlbum, .artists = kArtists, .first_year = 1970, .years = 50,
           .scattered = scattered}) +
      "DELETE FROM stable_ids;"
      "COMMIT;"
      "PRAGMA wal_checkpoint(TRUNCATE);";
  if (!db->exec(sql)) std::abort();
  return *core;
}

void refresh_after_first_scan(benchmark::State& state) {
  const auto tracks = static_cast<int>(state.range(0));
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto& core = lay_catalogue(tracks, state.range(1) != 0);
    state.ResumeTiming();
    const auto started = Clock::now();
    const double cpu_started = corvane::bench::process_usage::cpu_seconds();
    if (!commands::LibraryScanFollowUps().refresh_stable_id_mappings(core)) std::abort();
    cpu_seconds += corvane::bench::process_usage::cpu_seconds() - cpu_started;
    seconds += std::chrono::duration<double>(Clock::now() - started).count();
  }
  const double per_track = 1e6 / (static_cast<double>(tracks) * static_cast<double>(state.iterations()));
  state.counters["us_per_track"] = seconds * per_track;
  state.counters["cpu_us_per_track"] = cpu_seconds * per_track;
}
BENCHMARK(refresh_after_first_scan)
    ->ArgNames({"tracks", "scattered"})
    ->ArgsProduct({{2'000, 10'000, 50'000, 100'000}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
