#include "scanner/walk_prep.hpp"

#include <algorithm>
#include <string>

#include "common/tracing.hpp"
#include "paths.hpp"
#include "scan_skips.hpp"

namespace corvane::local::scanner {

void record_dir_timeout_skip(const LocalLibrary& library, std::int64_t scan_run_id,
                             const std::filesystem::path& dir, std::string_view walk_detail,
                             WalkCounters& counters,
                             std::vector<std::filesystem::path>& timed_out_dirs) {
  const std::string dir_text = paths::storage_path_string(dir);
  const std::string detail =
      "read_dir timed out — subtree not indexed (" + std::string(walk_detail) + ")";
  // The ledger is advisory here: the retry pass walks the directory again either way.
  (void)scan_skips::record_scan_skip(library, scan_run_id, dir_text, "dir_timeout", detail,
                                     scan_skips::ScanSkipCategory::Timeout);
  ++counters.dirs_skipped;
  if (std::find(timed_out_dirs.begin(), timed_out_dirs.end(), dir) == timed_out_dirs.end()) {
    timed_out_dirs.push_back(dir);
  }
  tracing::emit(tracing::Level::Warn, "corvane_local::scanner",
                "walk: dir read timed out — subtree deferred to retry pass",
                {{"dir", dir_text}, {"detail", walk_detail}});
}

}  // namespace corvane::local::scanner
