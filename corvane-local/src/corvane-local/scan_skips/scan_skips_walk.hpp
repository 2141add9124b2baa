#pragma once
// The parts of the scan-skip ledger that the folder scan uses beyond recording: the category of
// a file-system failure, resolving a path's open skip, and the per-folder requeue of unresolved
// tag-error skips at the start of a scan.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scan_skips {

// "timed out" gives timeout, "permission" or "denied" permission (ASCII case ignored),
// anything else unreadable.
ScanSkipCategory category_for_io_error(std::string_view error_text);

// Marks the path's open skip resolved; a blank path writes nothing.
Status resolve_scan_skip_on_connection(sqlite::Database& db, std::string_view file_path);
// The same on the write connection, taken only for a non-blank path.
Status resolve_scan_skip_for_path(const LocalLibrary& library, std::string_view file_path);

// One pending read_tags job per open, non-parked tag-error skip of the folders' files; each
// such skip is resolved. Returns the number of jobs queued.
Result<std::uint32_t> requeue_unresolved_tag_error_scan_skips_for_folders(
    const LocalLibrary& library, const std::vector<std::int64_t>& folder_ids);

}  // namespace corvane::local::scan_skips
