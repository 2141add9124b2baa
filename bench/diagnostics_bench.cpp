// The diagnostics export and the support log snippet on large logs, and the folder listing on
// a wide tree. The logs and the folders
// they sit in are made by bench/diagnostics/run.sh, which sets HOME and the XDG folders and
// names the root in CORVANE_DIAG_BENCH_ROOT; the script also runs the reference beside it.

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "fleet/diagnostics_export.hpp"
#include "local_library/commands/directory_entries.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "supervision/help_menu.hpp"

namespace {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> bench_root() {
  const char* root = std::getenv("CORVANE_DIAG_BENCH_ROOT");
  if (root == nullptr) return std::nullopt;
  return stdfs::path(root);
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void export_logs_zip(benchmark::State& state) {
  const auto root = bench_root();
  if (!root) return state.SkipWithError("run through bench/diagnostics/run.sh");
  const stdfs::path zip_path = *root / "out" / "export.zip";
  std::size_t report_bytes = 0;
  corvane::scan_fleet_metrics::LastScanFleetMetrics last_scan;
  for (auto _ : state) {
    const auto built = corvane::diagnostics_export::export_shell_owned_bundle(zip_path, {}, 0, last_scan);
    if (!built) return state.SkipWithError(built.error().message.c_str());
    report_bytes = built->text.size();
  }
  state.counters["report_mib"] = static_cast<double>(report_bytes) / (1024.0 * 1024.0);
  state.counters["zip_kib"] = static_cast<double>(stdfs::file_size(zip_path)) / 1024.0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(export_logs_zip)->Unit(benchmark::kMillisecond)->Iterations(3);

void support_log_snippet(benchmark::State& state) {
  if (!bench_root()) return state.SkipWithError("run through bench/diagnostics/run.sh");
  const std::vector<stdfs::path> diagnostic_files = {corvane::diagnostic_log::log_path()};
  const stdfs::path log_dir = corvane::logging::log_dir();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto snippet = corvane::help_menu::read_support_log_snippet_from(
        corvane::help_menu::kDefaultSnippetBudgetBytes, diagnostic_files, log_dir);
    if (!snippet) return state.SkipWithError(snippet.error().message.c_str());
    bytes = snippet->size();
  }
  state.counters["snippet_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(support_log_snippet)->Unit(benchmark::kMillisecond);

// The folder picker's listing of a parent of 2,000 folders of 600 files none of them music, so
// each folder's music probe reads its full 500 names: the listing's worst case.
void list_directory(benchmark::State& state) {
  const auto root = bench_root();
  if (!root) return state.SkipWithError("run through bench/diagnostics/run.sh");
  const stdfs::path tree = *root / "tree";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto listed = corvane::local_library::commands::list_directory(tree.string());
    if (!listed) return state.SkipWithError(listed.error().message.c_str());
    bytes = listed->size();
  }
  state.counters["answer_kib"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(list_directory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
