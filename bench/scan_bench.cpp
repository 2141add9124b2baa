// Folder scan throughput on a real tagged tree made by bench/scan/make_tree.sh (10,000 encoded
// files with varied tags and paths): the first scan (walk and batch commit, then the parallel
// tag-reading drain, materialisation and the freshness snapshot) and a rescan with nothing changed, both with the whole walk forced and
// with the freshness check allowed to skip it. Reports files/s, wall time, peak RSS and the
// catalogue's size on disk.
//
//   bench/scan/make_tree.sh /var/tmp/scan-tree
//   CORVANE_SCAN_BENCH_TREE=/var/tmp/scan-tree build/bench/scan_bench

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"

namespace {

using namespace corvane;
using namespace corvane::local;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

std::optional<std::filesystem::path> tree_root() {
  const char* root = ::getenv("CORVANE_SCAN_BENCH_TREE");
  if (root == nullptr || !std::filesystem::is_directory(std::filesystem::path(root) / "music")) {
    return std::nullopt;
  }
  return std::filesystem::path(root) / "music";
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-scan-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

Config config_in(const std::filesystem::path& root) {
  Config config;
  config.db_path = root / "local-core" / "corvane-local.sqlite";
  config.artwork_dir = root / "local-core" / "artwork";
  config.cover_cache_dir = root / "cover_cache";
  config.thumbs_dir = root / "thumbs";
  return config;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double catalogue_mib(const Config& config) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(config.db_path.string() + suffix, ignored);
    if (!ignored) bytes += static_cast<double>(size);
  }
  return bytes / (1024.0 * 1024.0);
}

// One catalogue scanned once, shared by the rescans.
struct ScannedCatalogue {
  std::filesystem::path dir = make_temp_dir();
  std::optional<LocalLibrary> library;
  std::int64_t folder_id = 0;
  std::int64_t files = 0;
  double walk_secs = 0;
  double drain_secs = 0;
  scanner::timing::ScanTimingDiagnostic timings;
  std::string error;

  explicit ScannedCatalogue(const std::filesystem::path& music) {
    auto opened = LocalLibrary::open(config_in(dir));
    if (!opened) {
      error = opened.error().message;
      return;
    }
    library.emplace(std::move(*opened));
    library->set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
    auto folder = library->add_folder(music);
    if (!folder) {
      error = folder.error().message;
      return;
    }
    folder_id = folder->id;
    scanner::clear_scan_cancel();
    scanner::timing::clear_scan_timings();
    const auto started = std::chrono::steady_clock::now();
    auto run = library->start_scan_for_orchestrator(folder_id, true);
    const auto walked = std::chrono::steady_clock::now();
    if (!run) {
      error = run.error().message;
      return;
    }
    files = run->files_found;
    jobs::parallel_drain::ParallelScanDrainOptions options;
    auto drained = jobs::parallel_drain::drain_read_tags_blocking(
        *library, jobs::parallel_drain::parallel_drain_folder_ids({folder_id}), options, 3600s, 120s);
    if (!drained) {
      error = drained.error().message;
      return;
    }
    // What the scan orchestration does after the tag reads: staged tags become albums and
    // tracks, and the folder's freshness snapshot is stored for the next scan.
    if (auto materialized = scanner::tags::sweep_materialize_folder_chunked(*library, folder_id); !materialized) {
      error = materialized.error().message;
      return;
    }
    if (auto fresh = scanner::freshness::commit_source_freshness_after_ingest(*library, folder_id, music.string());
        !fresh) {
      error = fresh.error().message;
      return;
    }
    const auto finished = std::chrono::steady_clock::now();
    timings = scanner::timing::scan_timing_diagnostic();
    walk_secs = Seconds(walked - started).count();
    drain_secs = Seconds(finished - walked).count();
  }
  ~ScannedCatalogue() {
    library.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::unique_ptr<ScannedCatalogue>& scanned() {
  static std::unique_ptr<ScannedCatalogue> catalogue;
  return catalogue;
}

// Where the walk's time went, as the scan's own timing counters saw it.
void report_phases(benchmark::State& state, const scanner::timing::ScanTimingDiagnostic& t) {
  state.counters["walk_ms"] = static_cast<double>(t.walk_ms);
  state.counters["batch_db_write_ms"] = static_cast<double>(t.db_write_ms);
  state.counters["walk_art_ms"] = static_cast<double>(t.art_extract_ms);
}

void first_scan(benchmark::State& state) {
  const auto music = tree_root();
  if (!music) {
    state.SkipWithError("set CORVANE_SCAN_BENCH_TREE to a tree made by bench/scan/make_tree.sh");
    return;
  }
  for (auto _ : state) {
    scanned() = std::make_unique<ScannedCatalogue>(*music);
  }
  const auto& c = *scanned();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const double total = c.walk_secs + c.drain_secs;
  state.counters["files"] = static_cast<double>(c.files);
  state.counters["files_per_s"] = total > 0 ? static_cast<double>(c.files) / total : 0;
  state.counters["walk_s"] = c.walk_secs;
  state.counters["tag_drain_s"] = c.drain_secs;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["db_mib"] = catalogue_mib(c.library->config());
  report_phases(state, c.timings);
}
BENCHMARK(first_scan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void rescan_unchanged(benchmark::State& state) {
  const bool force_full_walk = state.range(0) != 0;
  auto& c = scanned();
  if (!c || !c->error.empty()) {
    state.SkipWithError("the first scan did not complete");
    return;
  }
  std::int64_t found = 0;
  for (auto _ : state) {
    scanner::clear_scan_cancel();
    scanner::timing::clear_scan_timings();
    auto run = c->library->start_scan_for_orchestrator(c->folder_id, force_full_walk);
    if (!run) {
      state.SkipWithError(run.error().message.c_str());
      return;
    }
    found = run->files_found;
  }
  {
    auto reader = c->library->read_connection();
    auto queued = reader->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND status = 'pending'");
    state.counters["queued_tag_reads"] = queued ? static_cast<double>(*queued) : -1;
  }
  state.counters["files"] = static_cast<double>(found);
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(c->files) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["db_mib"] = catalogue_mib(c->library->config());
  report_phases(state, scanner::timing::scan_timing_diagnostic());
}
BENCHMARK(rescan_unchanged)->ArgName("full_walk")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
