#pragma once
// The newest part of a log as the diagnostics export takes it: the last 5 MiB of a file or the
// newest 5 MiB of one process's lines, only lines of the last 72 hours, framed as named
// sections. None of these fails: a read problem becomes text in the result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::diagnostics_export {

inline constexpr std::uint64_t kTailReadWindowBytes = 5'242'880;
inline constexpr std::uint64_t kTaggedTailCapBytes = 5'242'880;
inline constexpr std::size_t kTaggedTailChunkBytes = 65'536;
inline constexpr std::chrono::seconds kRetention{259'200};

using Instant = std::chrono::system_clock::time_point;

struct LogTail {
  std::string text;
  std::optional<std::string> error;  // set when reading failed; `text` is then empty
  std::uint64_t file_bytes = 0;
  std::uint64_t included_bytes = 0;
  bool truncated = false;
};

// Now minus 72 hours; the epoch when that cannot be represented.
Instant retention_cutoff(Instant now);

// A line without a stamp is kept; a stamped one when it is not older than `cutoff`.
bool line_within_retention(std::string_view line, Instant cutoff);
// The kept lines of `text` joined with "\n" (a "\r" before a "\n" is dropped).
std::string filter_lines_by_age(std::string_view text, Instant cutoff);

// The last 5 MiB of the file (its partial first line dropped when the file is larger), then
// the retention filter.
LogTail tail_text_file(const std::filesystem::path& path);
LogTail tail_text_file(const std::filesystem::path& path, Instant now);

// The newest lines holding `tag` ("[gui:", "[service:") within retention, read backwards in
// 64 KiB chunks until 5 MiB of them are gathered; in file order.
LogTail tail_tagged_lines(const std::filesystem::path& path, std::string_view tag);
LogTail tail_tagged_lines(const std::filesystem::path& path, std::string_view tag, Instant now);

// "(skipped: <error>)", or the text after a "TRUNCATED: last N of M bytes" line when truncated.
std::string format_tail_section(const LogTail& tail);
// The same, taking over the tail's text instead of copying it.
std::string format_tail_section(LogTail&& tail);
// "=== BEGIN <name>[ (<detail>)] ===\n<body>\n=== END <name> ===\n\n".
std::string format_section(std::string_view name, std::string_view body,
                           std::optional<std::string_view> detail = std::nullopt);

}  // namespace corvane::diagnostics_export
