#pragma once
// The catalogue repair passes a scan runs after its success terminal went out. Each pass is
// isolated: an error or an exception is logged and the next pass runs; none changes the
// scan's outcome.

#include <cstdint>
#include <exception>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "corvane-local/library.hpp"

namespace corvane::local_core_adapter {

// False when the pass threw.
bool run_post_scan_cleanup_pass(std::string_view pass_name, const std::function<void()>& pass) noexcept;
// The text of a caught failure: an exception's message or a thrown text, otherwise
// "non-string panic payload".
std::string format_cleanup_panic(std::exception_ptr payload);

struct CleanupCounters {
  std::uint32_t files_removed = 0;
  std::uint32_t albums_merged = 0;
  // The passes did not run: nothing they read changed since they last completed.
  bool skipped = false;
};

// What the scan did to the catalogue's files, as far as the passes care.
struct CleanupInputs {
  // No folder was walked and nothing was materialised: the file rows are as the last scan's
  // passes left them, so the duplicate-file pass, which looks at nothing else, has nothing to do.
  bool files_unchanged = false;
};

// The passes are skipped when the scan left the files as they were and the catalogue stands
// where it stood when the passes last began and then completed without a failure and without
// changing anything: the same change version (the change-log triggers move it on every album,
// artist and track write, edits and enrichment included, and on the passes' own), the same
// file rows and the same albums in scope. Kept in library_meta.
inline constexpr std::string_view kCleanupPassesMark = "post_scan_passes_at";

CleanupCounters run_post_scan_cleanup_passes(LocalCoreHandle& core, const local::LocalLibrary& engine,
                                             const std::vector<std::int64_t>& scoped_albums,
                                             CleanupInputs inputs = {});

}  // namespace corvane::local_core_adapter
