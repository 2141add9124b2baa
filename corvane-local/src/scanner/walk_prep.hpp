#pragma once
// What the scan run does with the walk's items before they reach the catalogue.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "scanner/walk_counters.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {

// A directory whose listing timed out: one "dir_timeout" skip, and the directory joins the list
// the retry pass walks again (each directory once).
void record_dir_timeout_skip(const LocalLibrary& library, std::int64_t scan_run_id,
                             const std::filesystem::path& dir, std::string_view walk_detail,
                             WalkCounters& counters,
                             std::vector<std::filesystem::path>& timed_out_dirs);

}  // namespace corvane::local::scanner
