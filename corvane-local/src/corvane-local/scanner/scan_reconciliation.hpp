#pragma once
// The bookkeeping that shows a scan accounted for every file it found.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::local {

struct ScanReconciliationReport {
  // A sample (at most 51) of files that may be unaccounted for: (file id, path).
  std::vector<std::pair<std::int64_t, std::string>> missing_files;
  std::int64_t expected = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t unresolved_skips = 0;
  std::int64_t indexed = 0;
  std::int64_t pending_read = 0;
  std::int64_t accounted = 0;
  std::int64_t delta = 0;
  bool operator==(const ScanReconciliationReport&) const = default;
};

}  // namespace corvane::local
