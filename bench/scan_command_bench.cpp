// The library scan as the page runs it: the scan command through the orchestrator to its
// terminal "scan_complete" event, on a tree made by bench/scan/make_tree.sh, for a first scan and
// a no-change rescan of the same catalogue, and the same rescan by a new handle on that
// catalogue, as after a start of the app. Each phase reports wall and CPU time, files/s, peak
// resident memory and where the time went (walk, tag read, database write, materialisation,
// post-scan passes and the orchestrator's own waits). bench/scan/compare_command.sh runs it beside
// scan_bench's engine-level scan of the same tree.
//
//   bench/scan/make_tree.sh /var/tmp/scan-tree 10000
//   CORVANE_SCAN_BENCH_TREE=/var/tmp/scan-tree build/bench/scan_command_bench

#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "scan/bench_tree.hpp"
#include "scan/process_usage.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace {

using namespace corvane;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

using bench::process_usage::cpu_seconds;
using bench::process_usage::peak_rss_mib;
using bench::process_usage::reset_peak_rss;

// Notes when the scan's terminal event reached the page.
class TerminalWatch final : public events::EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name != "local-core:scan-progress") return;
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (!parsed.is_object()) return;
    // CORVANE_SCAN_BENCH_PHASES=1: each change of the progress phase, timed from the command's start.
    if (const char* trace = std::getenv("CORVANE_SCAN_BENCH_PHASES"); trace != nullptr) {
      const std::string seen = parsed.value("phase", "");
      std::lock_guard lock(mutex_);
      if (seen != last_seen_) {
        std::fprintf(stderr, "phase %s at %.3f s\n", seen.c_str(),
                     Seconds(Clock::now() - phases_from_).count());
        last_seen_ = seen;
      }
    }
    if (!parsed.value("terminal", false)) return;
    std::lock_guard lock(mutex_);
    at_ = Clock::now();
    phase_ = parsed.value("phase", "");
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    phases_from_ = Clock::now();
    last_seen_.clear();
    at_.reset();
    phase_.clear();
  }
  std::optional<Clock::time_point> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return at_.has_value(); });
    return at_;
  }
  std::string phase() {
    std::lock_guard lock(mutex_);
    return phase_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> at_;
  std::string phase_;
  Clock::time_point phases_from_ = Clock::now();
  std::string last_seen_;
};

// The library's own post-scan stable-id refresh, timed.
std::atomic<std::int64_t> stable_id_refresh_ns{0};
// The library's own refresh, timed.
class TimedStableIdRefresh final : public local_library::commands::ScanFollowUps {
 public:
  Status refresh_stable_id_mappings(local_core_adapter::LocalCoreHandle& core) const override {
    const auto started = Clock::now();
    Status refreshed = local_library::commands::LibraryScanFollowUps().refresh_stable_id_mappings(core);
    stable_id_refresh_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
    return refreshed;
  }
};

struct Catalogue {
  // The engine handle the scans run on; its sink is the watch.
  std::shared_ptr<local_core_adapter::LocalCoreHandle> core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  std::filesystem::path dir;
  std::shared_ptr<TerminalWatch> watch = std::make_shared<TerminalWatch>();
  TimedStableIdRefresh refresh;
  std::string error;

  // A new catalogue folder, or, given one, the catalogue it holds opened again as at the app's start.
  explicit Catalogue(std::filesystem::path reopened = {}) : dir(std::move(reopened)) {
    char pattern[] = "/var/tmp/corvane-scan-command-XXXXXX";
    if (dir.empty() && ::mkdtemp(pattern) != nullptr) dir = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    local_core_adapter::set_event_handle(*core, watch);
    // As the programs do at start-up, before any scan: the catalogue's write-side tables (the
    // stable ids among them) exist, so the first scan's fill gives each track its id.
    if (auto initialized = local_library::commands::ensure_library_write_initialized(*core); !initialized) {
      error = initialized.error().message;
    }
  }
  // The library's tasks stop (a paced artwork drain still running ends at its next job) and the
  // catalogue closes; its folder stays for a reopening.
  std::filesystem::path close() {
    core->tasks.stop();
    local_core_adapter::release_catalog_db_handles(*core);
    return std::exchange(dir, {});
  }
  ~Catalogue() {
    if (dir.empty()) return;
    core->tasks.stop();
    local_core_adapter::release_catalog_db_handles(*core);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::unique_ptr<Catalogue>& catalogue() {
  static std::unique_ptr<Catalogue> made;
  return made;
}

// How long a phase waits for the tasks its scan left behind (CORVANE_SCAN_BENCH_SETTLE_LIMIT_S,
// default 30 minutes): the paced artwork drain takes about 11 ms a job, one job per album
// lacking a cover, which on a large tree of single-file albums runs for many minutes.
std::chrono::milliseconds settle_limit() {
  const char* text = std::getenv("CORVANE_SCAN_BENCH_SETTLE_LIMIT_S");
  const double secs = text != nullptr ? std::atof(text) : 1800.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000));
}

enum class Phase { First, Rescan, RescanAtStart };

// One scan command on the tree, timed to its terminal event.
void scan_command(benchmark::State& state, Phase phase) {
  const auto music = bench::bench_tree::music_or_skip(state);
  if (!music) return;
  if (phase == Phase::First || !catalogue()) {
    catalogue() = std::make_unique<Catalogue>();
  } else if (phase == Phase::RescanAtStart) {
    // As a new start of the app: the catalogue the earlier phases filled, opened by a new handle.
    std::filesystem::path dir = catalogue()->close();
    catalogue().reset();
    catalogue() = std::make_unique<Catalogue>(std::move(dir));
  }
  Catalogue& c = *catalogue();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  // The previous phase's background work (artwork drain, local-art pass) is not this phase's.
  (void)local_core_adapter::wait_for_post_scan_tasks(*c.core, settle_limit());
  double wall = 0, answer = 0, settled = 0, finished = 0, cpu = 0, rss = 0, artwork_jobs = 0;
  nlohmann::json reply;
  local::scanner::timing::ScanTimingDiagnostic split;
  for (auto _ : state) {
    c.watch->reset();
    local::scanner::timing::clear_scan_timings(*c.core->scan_session);
    reset_peak_rss();
    stable_id_refresh_ns.store(0);
    const auto started = Clock::now();
    const double cpu_started = cpu_seconds();
    auto answered = local_library::commands::execute_local_library_scan(
        c.core, {{"bench", music->string(), std::nullopt}}, false, c.refresh);
    const auto answered_at = Clock::now();
    auto terminal = c.watch->wait(std::chrono::seconds(5));
    // The clean-up passes and the stable-id refresh run after the answer, still holding the scan.
    (void)local_library::scan_after_reply::wait_for_scans_finishing_after_reply(*c.core, std::chrono::minutes(30));
    const auto finished_at = Clock::now();
    if (auto engine = local_core_adapter::local_core(*c.core); engine) {
      artwork_jobs = static_cast<double>((*engine)->pending_auxiliary_scan_job_count().value_or(0));
    }
    // Settled: the tasks the scan left behind (local-art pass, artwork drain) are done too.
    const bool tasks_done = local_core_adapter::wait_for_post_scan_tasks(*c.core, settle_limit());
    const auto settled_at = Clock::now();
    const auto ended = terminal.value_or(answered_at);
    wall = Seconds(ended - started).count();
    answer = Seconds(answered_at - started).count();
    settled = tasks_done ? Seconds(settled_at - started).count() : -1;
    finished = Seconds(finished_at - started).count();
    cpu = cpu_seconds() - cpu_started;
    rss = peak_rss_mib();
    split = local::scanner::timing::scan_timing_diagnostic(*c.core->scan_session);
    if (!answered) {
      state.SkipWithError(answered.error().message.c_str());
      return;
    }
    if (c.watch->phase() != "scan_complete") {
      state.SkipWithError(("terminal phase " + c.watch->phase()).c_str());
      return;
    }
    reply = *answered;
  }
  const double files = reply.value("files_new_or_changed", 0) + reply.value("files_unchanged", 0);
  state.counters["files"] = files;
  state.counters["files_new_or_changed"] = reply.value("files_new_or_changed", 0);
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["files_per_s"] = wall > 0 ? files / wall : 0;
  state.counters["us_per_file"] = files > 0 ? wall * 1e6 / files : 0;
  // When the command answered, beside when its terminal event reached the page.
  state.counters["answer_s"] = answer;
  state.counters["answer_to_terminal"] = wall > 0 ? answer / wall : 0;
  // When the work after the answer ended, and the stable-id refresh within it.
  // -1 when the tasks outlived the settle limit.
  state.counters["settled_s"] = settled;
  // When the scan's own work after the answer ended (clean-up passes, stable-id refresh),
  // before the tasks it left behind, and the artwork jobs those tasks then had to drain.
  state.counters["finished_s"] = finished;
  state.counters["artwork_jobs"] = artwork_jobs;
  state.counters["stable_id_refresh_ms"] = static_cast<double>(stable_id_refresh_ns.load()) / 1e6;
  state.counters["peak_rss_mib"] = rss;
  const double accounted_ms = static_cast<double>(split.walk_ms + split.quiescence_ms + split.materialize_ms +
                                                  split.retry_pass_ms + split.enrich_ms);
  state.counters["walk_ms"] = static_cast<double>(split.walk_ms);
  state.counters["tag_read_ms"] = static_cast<double>(split.metadata_parse_ms);
  state.counters["db_write_ms"] = static_cast<double>(split.db_write_ms);
  state.counters["materialize_ms"] = static_cast<double>(split.materialize_ms);
  state.counters["post_scan_ms"] = static_cast<double>(split.enrich_ms + split.retry_pass_ms);
  state.counters["mutex_wait_ms"] = static_cast<double>(split.mutex_wait_ms);
  state.counters["quiescence_ms"] = static_cast<double>(split.quiescence_ms);
  // What the walk, the drain's barrier, materialisation and the passes do not explain: the
  // orchestrator's own waits and the tag-read drain beside them.
  state.counters["drain_and_waits_ms"] = std::max(0.0, finished * 1e3 - accounted_ms);
}

// The rescan at start comes right after the first scan: reopening the catalogue stops what the
// first scan left running, so no rescan runs beside an artwork drain.
void first_scan_command(benchmark::State& state) { scan_command(state, Phase::First); }
void rescan_at_start_command(benchmark::State& state) { scan_command(state, Phase::RescanAtStart); }
void rescan_command(benchmark::State& state) {
  scan_command(state, Phase::Rescan);
  catalogue().reset();
}

BENCHMARK(first_scan_command)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(rescan_at_start_command)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(rescan_command)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// A run that ends on the first scan (a filter) still holds its catalogue: it is closed here,
// while the library's own statics are alive, rather than at exit after them, which crashed and
// left the catalogue's folder behind.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  catalogue().reset();
  benchmark::Shutdown();
  return 0;
}
