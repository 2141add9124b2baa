#pragma once
// Where the connector log lives, how it rotates, starting the logger and the format of its
// lines (implemented in logging.cpp beside the writing side).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.hpp"

namespace corvane::logging {

inline constexpr std::string_view kBaseName = "CorvaneConnector";
inline constexpr std::string_view kActiveLogFileName = "CorvaneConnector_rCURRENT.log";
inline constexpr std::string_view kPrimaryLogFileName = "CorvaneConnector.log";
inline constexpr std::uintmax_t kRotateAtBytes = 50'000'000;
inline constexpr std::size_t kRotatedFilesKept = 5;

// The tag reader's repeated "MPEG: Using bitrate" warning reaches the log once per scan walk;
// the scan orchestration ends a walk's count when the walk ends: the next warning is written
// again, and the copies left out since the first are returned.
std::uint64_t end_mpeg_bitrate_walk();
// Whether this walk's warning was written, and the copies left out since.
std::pair<bool, std::uint64_t> mpeg_bitrate_warnings();

// ---- paths -------------------------------------------------------------------------------

// Where logs go when the home directory is unknown: a folder only this user can reach, never a
// shared one: "corvane" in $XDG_RUNTIME_DIR when that is set, else the data directory.
std::filesystem::path private_runtime_dir();

// `auth::user_log_dir()` ("corvane/logs" in the XDG state directory); "logs" in
// `private_runtime_dir()` without a home directory.
std::filesystem::path log_dir();
std::filesystem::path active_connector_log_path();
std::filesystem::path primary_log_path();

// (class, number): (0,0) the current file, (0,1) the primary log, (1,n) the rotated file
// numbered n, (2,0) anything else.
std::pair<std::uint32_t, std::uint32_t> connector_log_sort_key(const std::filesystem::path& path);

// The connector log files in `dir`: the current file, the primary log, the rotated files from
// the lowest number to the highest, then any other "CorvaneConnector_r*.log".
std::vector<std::filesystem::path> list_connector_log_files(const std::filesystem::path& dir);

// ---- the logger --------------------------------------------------------------------------

// Starts the connector log of the process (once; later calls do nothing): files in `dir`
// named after `base_name`, rotated at 50,000,000 bytes with 5 rotated files kept, lines
// tagged "[gui:PID]" or "[service:PID]". `keep_handle` (the desktop application) also copies
// lines of info and above to standard error. When the file cannot be written, lines go to
// standard error only. Never fails towards the caller.
void init_rotating_logger_inner(const std::filesystem::path& dir, std::string_view base_name,
                                bool is_service, bool keep_handle);
// The background service's form.
void init_rotating_logger(const std::filesystem::path& dir, std::string_view base_name);

// Tests only, for a test that starts the logger in a child of the test process: forgets the
// started logger, the process tag and the tag reader's once-per-walk flag, as if the process
// had just begun. The old logger stays alive: other threads may still write through it.
void reset_for_tests();

// ---- line format -------------------------------------------------------------------------

struct Record {
  Level level = Level::Info;
  std::string_view target;  // module path; "<unnamed>" when empty
  std::string_view file;    // source file; "<unnamed>" when empty
  std::uint32_t line = 0;
  std::string_view message;
};

// Appends one line (without its line feed):
// "<tag> [2026-12-16 21:04:05.123456 +01:00] INFO [target] file:line: message".
void process_aware_format(std::string& out, std::chrono::system_clock::time_point at,
                          const Record& record);

}  // namespace corvane::logging
