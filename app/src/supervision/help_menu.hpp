#pragma once
// The Help menu's log actions: the support log snippet the page attaches to a support request,
// and showing the current log file in the file manager.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::help_menu {

inline constexpr std::uint64_t kDefaultSnippetBudgetBytes = 120'000;
inline constexpr std::uint64_t kDiagnosticFileShareBytes = 48'000;
inline constexpr std::uint64_t kConnectorFileMinimumBytes = 1'024;

// At most `max_bytes` from the end of the file; when that starts inside the file, the text
// starts after the first line feed. Errors: "open <path>: ...", "seek <path>: ...",
// "read <path>: ...".
Result<std::string> tail_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The newest lines of the diagnostic log files and of the two newest connector log files
// within `budget` bytes, sanitised for a support request; empty when there is nothing.
Result<std::string> read_support_log_snippet_inner(std::uint64_t budget);
Result<std::string> read_support_log_snippet_from(std::uint64_t budget,
                                                  const std::vector<std::filesystem::path>& diagnostic_files,
                                                  const std::filesystem::path& log_dir);

// The file `reveal_logs_inner` shows: the active connector log, else the primary one, else the
// log folder.
std::filesystem::path log_reveal_target(const std::filesystem::path& log_dir);
// Error: "Failed to open the file manager: <reason>".
Status reveal_logs_inner();

}  // namespace corvane::help_menu
