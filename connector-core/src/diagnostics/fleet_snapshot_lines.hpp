#pragma once
// The lines of a fleet diagnostics snapshot: the structured events of the diagnostic log, the
// highlights of the text logs, and the 5 MiB cap that orders them by importance when they do
// not all fit. Every line taken from a log goes through the log sanitiser before it is kept;
// its level and category are read from the line as it was logged.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fleet_diagnostics {

inline constexpr std::size_t kSnapshotBudgetBytes = 5u * 1024 * 1024;
inline constexpr std::size_t kSnapshotHighlightLines = 400;
inline constexpr std::size_t kHighlightMessageChars = 500;

struct SnapshotLine {
  std::string text;                     // as it is sent
  std::string_view level = "info";      // "error", "warn" or "info"
  std::optional<std::string> category;  // "cat", else "category", when a text
};

// "error" or "warn" when the line is JSON with that text as "level"; "info" otherwise.
std::string_view event_level(std::string_view line);

// Level and category read from `raw`; the text kept is `raw` sanitised.
SnapshotLine sanitised_snapshot_line(std::string_view raw);

// The non-empty, trimmed lines of the diagnostic log and its older generation (current file
// first), each sanitised. Missing, unreadable or non-UTF-8 files are skipped.
std::vector<SnapshotLine> read_jsonl_files(const std::vector<std::filesystem::path>& paths);
std::vector<SnapshotLine> read_jsonl_files();

// At most `limit` highlight lines of the two most recently modified connector text logs in
// `dir`: the newest file read from its start, then the one before it, until the limit. Each is
// a compact JSON object {"cat":"raw","level","msg","ts"} whose message is the first 500
// characters of the line, sanitised.
std::vector<SnapshotLine> raw_log_highlights(const std::filesystem::path& dir, std::size_t limit);
std::vector<SnapshotLine> raw_log_highlights(std::size_t limit);

// The lines joined by line feeds within `budget` bytes (each line costs its length plus one).
// When some line does not fit, the text is filled again by group: errors, warnings, playback
// information, then everything else, each group in input order.
std::string cap_snapshot_lines(const std::vector<SnapshotLine>& lines, std::size_t budget = kSnapshotBudgetBytes);

}  // namespace corvane::fleet_diagnostics
