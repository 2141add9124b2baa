// Folder scan cost on a real tagged tree made by bench/scan/make_tree.sh, beside its floor:
//  - floor_tag_read: a walk of the tree and a TagLib read of every file's tags and audio
//    properties on every core, with no catalogue: what any scan must at least do;
//  - first_scan: the walk and batch commit with the parallel tag-reading drain beside it once
//    the walk has committed tag reads, the reads left after the walk, materialisation and the
//    freshness snapshot, as the scan orchestration runs them; then, timed apart (merge_s), the
//    compilation merge that follows a scan;
//  - rescan_unchanged: the same tree again with nothing changed, with the whole walk forced
//    (full_walk:1) and with the freshness check allowed to skip it (full_walk:0);
//  - first_scan_after_three_kills: a first scan killed three times, then finished.
// Every phase reports its wall and CPU time, the time per file and the peak resident memory
// of the phase alone. bench/scan/compare.sh runs it on trees of several sizes.
//
//   bench/scan/make_tree.sh /var/tmp/scan-tree 10000
//   CORVANE_SCAN_BENCH_TREE=/var/tmp/scan-tree build/bench/scan_bench

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scan/bench_tree.hpp"
#include "scan/process_usage.hpp"
#include "corvane-local/jobs/parallel_drain.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/db/connection.hpp"
#include "corvane-local/jobs/handlers.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/read_tags_job.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "lib/taglib/taglib.hpp"
#include "local_library/engine_handle/connector_tables.hpp"

namespace {

using namespace corvane;
using namespace corvane::local;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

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

double catalogue_mib(const Config& config) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(config.db_path.string() + suffix, ignored);
    if (!ignored) bytes += static_cast<double>(size);
  }
  return bytes / (1024.0 * 1024.0);
}

using bench::process_usage::cpu_seconds;
using bench::process_usage::peak_rss_mib;
using bench::process_usage::reset_peak_rss;
using bench::process_usage::resident_mib;

// Wall and CPU time of one phase.
class PhaseClock {
 public:
  PhaseClock() { reset_peak_rss(); }
  void stop() {
    wall_ = Seconds(std::chrono::steady_clock::now() - wall_start_).count();
    cpu_ = cpu_seconds() - cpu_start_;
    rss_ = peak_rss_mib();
  }
  void report(benchmark::State& state, std::int64_t files) const {
    const auto n = static_cast<double>(files);
    state.counters["files"] = n;
    state.counters["wall_s"] = wall_;
    state.counters["cpu_s"] = cpu_;
    state.counters["files_per_s"] = wall_ > 0 ? n / wall_ : 0;
    state.counters["us_per_file"] = n > 0 ? wall_ * 1e6 / n : 0;
    state.counters["cpu_us_per_file"] = n > 0 ? cpu_ * 1e6 / n : 0;
    state.counters["peak_rss_mib"] = rss_;
  }

 private:
  std::chrono::steady_clock::time_point wall_start_ = std::chrono::steady_clock::now();
  double cpu_start_ = cpu_seconds();
  double wall_ = 0, cpu_ = 0, rss_ = 0;
};

bool is_audio(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  for (const char* known : {".flac", ".mp3", ".m4a", ".ogg", ".opus", ".wav", ".aiff", ".aif", ".dsf", ".dff"}) {
    if (ext == known) return true;
  }
  return false;
}

void floor_tag_read(benchmark::State& state) {
  const auto music = bench::bench_tree::music_or_skip(state);
  if (!music) return;
  std::int64_t files = 0;
  std::atomic<std::int64_t> failed{0};
  std::optional<PhaseClock> clock;
  for (auto _ : state) {
    clock.emplace();
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*music)) {
      if (entry.is_regular_file() && is_audio(entry.path())) paths.push_back(entry.path());
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      readers.emplace_back([&] {
        for (std::size_t at = next++; at < paths.size(); at = next++) {
          auto read = taglib::read_file(paths[at], taglib::ReadOptions{.read_audio_properties = true});
          if (!read || !read->primary_tag) failed.fetch_add(1);
          benchmark::DoNotOptimize(read);
        }
      });
    }
    for (auto& reader : readers) reader.join();
    clock->stop();
    files = static_cast<std::int64_t>(paths.size());
  }
  clock->report(state, files);
  state.counters["unread"] = static_cast<double>(failed.load());
}
BENCHMARK(floor_tag_read)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One catalogue scanned once, shared by the rescans.
struct ScannedCatalogue {
  std::filesystem::path dir = make_temp_dir();
  std::optional<LocalLibrary> library;
  std::int64_t folder_id = 0;
  std::int64_t files = 0;
  std::string error;

  ~ScannedCatalogue() {
    library.reset();
    // CORVANE_SCAN_BENCH_KEEP=1 leaves the catalogue behind for a look at its query plans.
    if (const char* keep = ::getenv("CORVANE_SCAN_BENCH_KEEP"); keep != nullptr && std::string(keep) == "1") {
      std::fprintf(stderr, "catalogue kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

double& clean_first_scan_wall_slot() {
  static double wall = 0;
  return wall;
}
double clean_first_scan_wall() { return clean_first_scan_wall_slot(); }

std::unique_ptr<ScannedCatalogue>& scanned() {
  static std::unique_ptr<ScannedCatalogue> catalogue;
  return catalogue;
}

// Where the walk's time went, as the scan's own timing counters saw it.
void report_walk_counters(benchmark::State& state, const LocalLibrary& library) {
  const auto t = scanner::timing::scan_timing_diagnostic(library.scan_session());
  state.counters["walk_ms"] = static_cast<double>(t.walk_ms);
  state.counters["batch_db_write_ms"] = static_cast<double>(t.db_write_ms);
  state.counters["walk_art_ms"] = static_cast<double>(t.art_extract_ms);
}

// The wall and CPU time of a first scan's phases: the walk (with the tag reads taken beside
// it), the tag reads left when the walk ended, materialisation.
struct ScanPhases {
  double walk_secs = 0, drain_secs = 0, materialize_secs = 0;
  double walk_cpu = 0, walk_thread_cpu = 0, drain_cpu = 0, materialize_cpu = 0;
  double walk_rss = 0, drain_rss = 0, materialize_rss = 0, resident_after = 0;
  std::uint64_t read_beside_walk = 0;
  std::int64_t files = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One folder's first scan the way the scan orchestration runs it: the walk on a thread of its
// own, watched every 250 ms; once the walk has committed tag reads, a drain reads them beside
// it; when the walk ends, that drain stops and a drain of the rest follows; then the staged tags
// are materialised, the folder gate let go and the freshness snapshot stored.
Result<ScanPhases> scan_as_orchestrated(const LocalLibrary& library, std::int64_t folder_id,
                                        const std::filesystem::path& music) {
  ScanPhases phases;
  const std::size_t workers = library.config().resolved_scan_parallel_workers_for_paths({music.string()});
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = cpu_seconds();
  std::atomic<bool> walked{false};
  std::optional<Result<model::ScanRun>> run;
  scanner::reset_walk_progress_display(library.scan_session());
  std::thread walker([&] {
    run = library.start_scan_for_orchestrator(folder_id, true);
    phases.walk_thread_cpu = thread_cpu_seconds();
    walked.store(true);
  });
  std::optional<jobs::parallel_drain::ParallelScanDrainHandle> beside;
  while (!walked.load()) {
    const std::string phase = scanner::walk_progress_detail(library.scan_session()).phase;
    if (!beside && (phase == "walk" || phase == "commit" || phase == "reconcile")) {
      auto pending = library.pending_read_tags_file_count_for_folder_ids({folder_id});
      if (pending && *pending > 0 && library.inner()->folder_gate.note_tags_read_beside_walk(folder_id)) {
        jobs::parallel_drain::ParallelScanDrainOptions options;
        options.workers = workers;
        beside.emplace(jobs::parallel_drain::start_parallel_scan_drain(
            library, jobs::parallel_drain::parallel_drain_folder_ids({folder_id}), options));
      }
    }
    for (int slice = 0; slice < 50 && !walked.load(); ++slice) std::this_thread::sleep_for(5ms);
  }
  walker.join();
  phases.walk_secs = Seconds(std::chrono::steady_clock::now() - started).count();
  phases.walk_cpu = cpu_seconds() - cpu_started;
  phases.walk_rss = peak_rss_mib();
  if (!*run) return std::move(*run).error();
  phases.files = (*run)->files_found;
  // Whatever the drain beside the walk read stays read; the drain after it takes the rest.
  if (beside) {
    phases.read_beside_walk = beside->processed();
    if (auto stopped = beside->shutdown_and_join(30s); !stopped) return std::move(stopped).error();
    beside.reset();
  }
  jobs::parallel_drain::ParallelScanDrainOptions options;
  options.workers = workers;
  auto drained = jobs::parallel_drain::drain_read_tags_blocking(
      library, jobs::parallel_drain::parallel_drain_folder_ids({folder_id}), options, 3600s, 120s);
  if (!drained) return std::move(drained).error();
  const auto drained_at = std::chrono::steady_clock::now();
  phases.drain_secs = Seconds(drained_at - started).count() - phases.walk_secs;
  // CORVANE_SCAN_BENCH_INCREMENTAL=1: one incremental materialisation of at most 300 staged rows
  // before the sweep, as the app's scan does while its tag reads run.
  if (const char* incremental = ::getenv("CORVANE_SCAN_BENCH_INCREMENTAL"); incremental != nullptr) {
    if (auto rows = scanner::tags::materialize_while_scanning(library, {folder_id}, 300); !rows) {
      return std::move(rows).error();
    }
  }
  const double cpu_drained = cpu_seconds();
  phases.drain_cpu = cpu_drained - cpu_started - phases.walk_cpu;
  phases.drain_rss = peak_rss_mib();
  if (auto materialized = scanner::tags::sweep_materialize_folder_chunked(library, folder_id); !materialized) {
    return std::move(materialized).error();
  }
  phases.materialize_rss = peak_rss_mib();
  library.inner()->folder_gate.release_folder_consensus_after_sweeps();
  phases.materialize_secs = Seconds(std::chrono::steady_clock::now() - drained_at).count();
  phases.materialize_cpu = cpu_seconds() - cpu_drained;
  if (auto fresh = scanner::freshness::commit_source_freshness_after_ingest(library, folder_id, music.string());
      !fresh) {
    return std::move(fresh).error();
  }
  phases.resident_after = resident_mib();
  return phases;
}

void first_scan(benchmark::State& state) {
  const auto music = bench::bench_tree::music_or_skip(state);
  if (!music) return;
  std::optional<PhaseClock> clock;
  ScanPhases phases;
  for (auto _ : state) {
    scanned() = std::make_unique<ScannedCatalogue>();
    auto& c = *scanned();
    auto opened = LocalLibrary::open(config_in(c.dir));
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    c.library.emplace(std::move(*opened));
    c.library->set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
    auto folder = c.library->add_folder(*music);
    if (!folder) {
      state.SkipWithError(folder.error().message.c_str());
      return;
    }
    c.folder_id = folder->id;
    // CORVANE_SCAN_BENCH_OVERLAY=tables|triggers: the connector's own tables the app lays
    // in the catalogue before its first scan (triggers: with the change log's triggers too).
    if (const char* overlay = ::getenv("CORVANE_SCAN_BENCH_OVERLAY"); overlay != nullptr) {
      auto db = db::open_connection(c.library->config().db_path);
      const std::string mode = overlay;
      Status made = db ? local_library::connector_tables::create_tables(*db) : Status(Error("open"));
      if (made) made = catalog::create_library_meta_table(*db);
      if (made) made = catalog::seed_catalog_version(*db);
      if (made && mode == "triggers") made = local_library::connector_tables::lay_change_triggers(*db);
      if (!made) {
        state.SkipWithError(made.error().message.c_str());
        return;
      }
    }
    scanner::clear_scan_cancel(c.library->scan_session());
    scanner::timing::clear_scan_timings(c.library->scan_session());
    clock.emplace();
    auto scanned_phases = scan_as_orchestrated(*c.library, c.folder_id, *music);
    if (!scanned_phases) {
      state.SkipWithError(scanned_phases.error().message.c_str());
      return;
    }
    clock->stop();
    phases = *scanned_phases;
    c.files = phases.files;
    // The compilation merge the scan orchestration runs after a scan, timed on its own: what the
    // fill left it to fold.
    {
      auto reader = c.library->read_connection();
      auto albums = reader->query_one<std::int64_t>("SELECT COUNT(*) FROM albums");
      state.counters["albums_before_merge"] = albums ? static_cast<double>(*albums) : -1;
    }
    const auto merge_started = std::chrono::steady_clock::now();
    auto merged = c.library->merge_split_compilations();
    if (!merged) {
      state.SkipWithError(merged.error().message.c_str());
      return;
    }
    state.counters["merge_s"] = Seconds(std::chrono::steady_clock::now() - merge_started).count();
    state.counters["merged_families"] = static_cast<double>(*merged);
  }
  const auto& c = *scanned();
  clock->report(state, c.files);
  clean_first_scan_wall_slot() = state.counters["wall_s"];
  // The walk's wall and the CPU the process spent meanwhile (the walk and the tag reads beside
  // it; walk_thread_cpu_s: the walking thread's own); the tag reads left after the walk.
  state.counters["walk_s"] = phases.walk_secs;
  state.counters["tag_drain_s"] = phases.drain_secs;
  state.counters["materialize_s"] = phases.materialize_secs;
  // Each phase's cost per file, to compare across tree sizes.
  const double per_file = c.files > 0 ? 1e6 / static_cast<double>(c.files) : 0;
  state.counters["walk_us_per_file"] = phases.walk_secs * per_file;
  state.counters["tag_drain_us_per_file"] = phases.drain_secs * per_file;
  state.counters["materialize_us_per_file"] = phases.materialize_secs * per_file;
  state.counters["walk_cpu_s"] = phases.walk_cpu;
  state.counters["walk_thread_cpu_s"] = phases.walk_thread_cpu;
  state.counters["tag_drain_cpu_s"] = phases.drain_cpu;
  state.counters["materialize_cpu_s"] = phases.materialize_cpu;
  state.counters["read_beside_walk"] = static_cast<double>(phases.read_beside_walk);
  state.counters["walk_peak_rss_mib"] = phases.walk_rss;
  state.counters["drain_workers"] = static_cast<double>(c.library->config().resolved_scan_parallel_workers_for_paths({music->string()}));
  state.counters["tag_drain_peak_rss_mib"] = phases.drain_rss;
  state.counters["materialize_peak_rss_mib"] = phases.materialize_rss;
  // What the engine keeps resident once the scan is over.
  state.counters["resident_after_scan_mib"] = phases.resident_after;
  state.counters["db_mib"] = catalogue_mib(c.library->config());
  report_walk_counters(state, *c.library);
}
BENCHMARK(first_scan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void rescan_unchanged(benchmark::State& state) {
  const bool force_full_walk = state.range(0) != 0;
  auto& c = scanned();
  if (!c || !c->library) {
    state.SkipWithError("the first scan did not complete");
    return;
  }
  std::int64_t found = 0;
  std::optional<PhaseClock> clock;
  for (auto _ : state) {
    scanner::clear_scan_cancel(c->library->scan_session());
    scanner::timing::clear_scan_timings(c->library->scan_session());
    clock.emplace();
    auto run = c->library->start_scan_for_orchestrator(c->folder_id, force_full_walk);
    clock->stop();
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
  // Per-file figures are over the catalogue's files: a skipped walk still answers for all.
  clock->report(state, c->files);
  state.counters["files_walked"] = static_cast<double>(found);
  state.counters["db_mib"] = catalogue_mib(c->library->config());
  report_walk_counters(state, *c->library);
}
BENCHMARK(rescan_unchanged)->ArgName("full_walk")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A first scan killed three times (SIGKILL: once a third of its files is queued, then once a
// third and once two thirds are read), then run to its end by a program that opens the
// catalogue afterwards: the wall time of that last run beside the clean first scan's
// (restart_ratio), and how many tag-reading jobs the folder holds per file in the end.
void first_scan_after_three_kills(benchmark::State& state) {
  const auto music = bench::bench_tree::music_or_skip(state);
  if (!music) return;
  const double clean_wall = scanned() ? clean_first_scan_wall() : 0;
  const std::filesystem::path dir = make_temp_dir();
  const Config config = config_in(dir);
  std::int64_t folder_id = 0;
  {
    auto library = LocalLibrary::open(config);
    auto folder = library ? library->add_folder(*music) : Result<model::Folder>(Error("open failed"));
    if (!folder) {
      state.SkipWithError(folder.error().message.c_str());
      return;
    }
    folder_id = folder->id;
  }
  const auto run_scan = [&](LocalLibrary& library) -> bool {
    library.set_job_handlers(std::make_shared<scanner::tags::TagJobHandlers>());
    scanner::clear_scan_cancel(library.scan_session());
    return scan_as_orchestrated(library, folder_id, *music).ok();
  };
  std::int64_t files = 0;
  {
    std::int64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*music)) {
      if (entry.is_regular_file() && is_audio(entry.path())) ++total;
    }
    files = total;
  }
  auto reader = sqlite::Database::open(config.db_path.string(), sqlite::open_flags::kReadOnly);
  // The first kill comes once a third of the files is queued, in any state: the reads beside
  // the walk keep few of them pending.
  const auto read_tags = [&](std::string_view which) -> std::int64_t {
    auto value = reader->query_one<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND " +
                                                 std::string(which));
    return value ? *value : 0;
  };
  const std::pair<std::string_view, std::int64_t> kills[] = {
      {"status IN ('pending', 'running', 'complete')", files / 3},
      {"status = 'complete'", files / 3},
      {"status = 'complete'", 2 * files / 3}};
  for (const auto& [status, at] : kills) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto library = LocalLibrary::open(config);
      ::_exit(library && run_scan(*library) ? 0 : 3);
    }
    const auto deadline = std::chrono::steady_clock::now() + 3600s;
    while (read_tags(status) < at && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::optional<PhaseClock> clock;
  for (auto _ : state) {
    clock.emplace();
    auto library = LocalLibrary::open(config);
    if (!library || !run_scan(*library)) {
      state.SkipWithError("the scan after the restarts failed");
      return;
    }
    clock->stop();
  }
  clock->report(state, files);
  auto jobs_per_file = reader->query_one<double>(
      "SELECT CAST(COUNT(*) AS REAL) / MAX(COUNT(DISTINCT file_id), 1) FROM scan_jobs WHERE job_type = 'read_tags'");
  state.counters["read_tags_jobs_per_file"] = jobs_per_file ? *jobs_per_file : -1;
  if (clean_wall > 0) state.counters["restart_ratio"] = state.counters["wall_s"] / clean_wall;
  reader = Error("closed");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(first_scan_after_three_kills)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
