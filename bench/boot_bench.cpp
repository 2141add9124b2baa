// Start to first album-wall page on a 100,000-track catalogue: from the boot snapshot (no
// engine) and from a cold engine (opened, migrated and read), in one run, with their ratio.
//
//   build/bench/boot_bench

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "lib/sqlite/sqlite.hpp"
#include "local_library/commands/album_wall.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "synthetic_catalog.hpp"

namespace {

namespace snapshot = corvane::local_library::boot_catalog_snapshot;
namespace commands = corvane::local_library::commands;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 100'000;
constexpr int kTracksPerAlbum = 12;

// The bench's engine handle, opened and released as a program's is.
corvane::local_core_adapter::LocalCoreHandle& bench_core() {
  static const auto core = std::make_shared<corvane::local_core_adapter::LocalCoreHandle>();
  return *core;
}

// The bench engine's held snapshot, which its cold page reads too.
snapshot::HeldSnapshot& held_snapshot() { return bench_core().boot_snapshot; }

// A catalogue of kTracks tracks in albums of 12 across 800 artists, laid once per run.
void lay_catalogue_once() {
  static const bool laid = [] {
    static std::string root = (std::filesystem::temp_directory_path() / "corvane-boot-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    });
    ::setenv("CORVANE_SUPPORT_DIR", (std::filesystem::path(root) / "data").c_str(), 1);
    if (!commands::ensure_library_read_initialized(bench_core())) std::abort();
    auto db = corvane::sqlite::Database::open(corvane::local_core_adapter::local_core_db_path().string(),
                                              corvane::sqlite::open_flags::kReadWrite);
    if (!db) std::abort();
    const std::string sql = "BEGIN;" +
                            corvane::bench::synthetic_catalog_sql({.tracks = kTracks,
                                                                   .tracks_per_album = kTracksPerAlbum,
                                                                   .artists = 800,
                                                                   .first_year = 1960,
                                                                   .years = 60,
                                                                   .cover_thumb_hashes = true}) +
                            "COMMIT;";
    if (!db->exec(sql)) std::abort();
    if (!commands::run_stable_id_backfill_incremental(*db, commands::BackfillCaller::other(bench_core().scan_activity),
                                                      bench_core().scan_session->interactive)) {
      std::abort();
    }
    if (!snapshot::write_snapshot_from_connection(held_snapshot(), *db)) std::abort();
    return true;
  }();
  (void)laid;
}

// A fresh process's view: no held snapshot, no engine.
void forget_everything() {
  snapshot::reset_for_tests(held_snapshot());
  corvane::local_core_adapter::release_catalog_db_handles(bench_core());
  corvane::local_library::library_sqlite::reset_shared_read_connection(bench_core());
  commands::reset_library_write_initialized(bench_core());
}

std::size_t first_page_from_snapshot() {
  snapshot::HeldSnapshot& held = held_snapshot();
  if (!snapshot::load_at_boot(held)) std::abort();
  return snapshot::build_get_albums_provisional_payload(held, {})["albums"].size();
}

std::size_t first_page_from_cold_engine() {
  if (!commands::ensure_library_read_initialized(bench_core())) std::abort();
  auto db = corvane::local_library::library_sqlite::open_library_connection(true);
  if (!db) std::abort();
  commands::album_wall_order::KeptOrder kept;  // empty: the order is read as on a first start
  auto page = commands::build_get_albums_payload(bench_core(), kept, *db, {});
  if (!page) std::abort();
  return (*page)["albums"].size();
}

template <typename First>
double millis_of(First first) {
  forget_everything();
  const auto start = Clock::now();
  benchmark::DoNotOptimize(first());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_FirstWallPageFromSnapshot(benchmark::State& state) {
  lay_catalogue_once();
  for (auto _ : state) {
    state.PauseTiming();
    forget_everything();
    state.ResumeTiming();
    benchmark::DoNotOptimize(first_page_from_snapshot());
  }
}
BENCHMARK(BM_FirstWallPageFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FirstWallPageFromColdEngine(benchmark::State& state) {
  lay_catalogue_once();
  for (auto _ : state) {
    state.PauseTiming();
    forget_everything();
    state.ResumeTiming();
    benchmark::DoNotOptimize(first_page_from_cold_engine());
  }
}
BENCHMARK(BM_FirstWallPageFromColdEngine)->Unit(benchmark::kMillisecond)->Iterations(5);

// Both roads side by side, with the ratio of cold engine to snapshot.
void BM_BootFirstPageRatio(benchmark::State& state) {
  lay_catalogue_once();
  double snapshot_ms = 0, cold_ms = 0;
  for (auto _ : state) {
    snapshot_ms += millis_of(first_page_from_snapshot);
    cold_ms += millis_of(first_page_from_cold_engine);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["snapshot_ms"] = snapshot_ms / runs;
  state.counters["cold_engine_ms"] = cold_ms / runs;
  state.counters["cold_over_snapshot"] = snapshot_ms > 0 ? cold_ms / snapshot_ms : 0;
}
BENCHMARK(BM_BootFirstPageRatio)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
