#pragma once
// The per-run tallies of one folder scan, carried through preparation and batch commits.

#include <cstdint>

namespace corvane::local::scanner {

struct WalkCounters {
  std::int64_t files_found = 0;
  std::int64_t files_added = 0;
  std::int64_t files_updated = 0;
  std::int64_t files_skipped = 0;
  std::int64_t files_failed = 0;
  std::int64_t files_removed = 0;
  std::int64_t dirs_skipped = 0;
  bool operator==(const WalkCounters&) const = default;
};

}  // namespace corvane::local::scanner
