#pragma once
// The connector log: the human text log that both programs write into one family of files in
// the user's log folder, every line tagged with the process that wrote it.
//
// Lines are written at a level with a module path as target, and begin with a bracketed
// component tag:
//   CORVANE_LOG_INFO("corvane_connector_core::upnp", "[SSDP] {} answered", address);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace corvane::logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "corvane_connector_core::logging";
inline constexpr std::string_view kBaseName = "CorvaneConnector";
inline constexpr std::string_view kActiveLogFileName = "CorvaneConnector_rCURRENT.log";
inline constexpr std::string_view kPrimaryLogFileName = "CorvaneConnector.log";
inline constexpr std::uintmax_t kRotateAtBytes = 50'000'000;
inline constexpr std::size_t kRotatedFilesKept = 5;

// Targets that reach the file only at warn and above: the mDNS browser's service daemon and
// the audio-tag reader (whose MPEG bitrate warning repeats for every file of a scan).
inline constexpr std::string_view kMdnsDaemonTarget = "mdns_sd";
inline constexpr std::string_view kTagReaderTarget = "taglib";

// The tag reader's repeated "MPEG: Using bitrate" warning reaches the log once per scan walk;
// the scan orchestration clears the flag and reads and zeroes the counter when a walk ends.
extern std::atomic<bool> TAG_READER_MPEG_BITRATE_EMITTED;
extern std::atomic<std::uint64_t> TAG_READER_MPEG_BITRATE_SUPPRESSED;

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

// "[gui:4242]" once the logger has started, "[unknown:0]" before.
std::string_view process_tag();

// Whether a line at `level` for `target` would be written (false before the logger starts).
bool enabled(Level level, std::string_view target);

// Writes one line when enabled.
void write(Level level, std::string_view target, std::string_view message,
           std::source_location where = std::source_location::current());

// Appends "<process tag> <text>\n" to the current file with one unbuffered write, past the
// logger (no rotation, no waiting), even when the logger never started: for lines that must
// land although the process may end next.
void append_panic_line_sync(std::string_view text);

// ---- line format -------------------------------------------------------------------------

struct Record {
  Level level = Level::Info;
  std::string_view target;  // module path; "<unnamed>" when empty
  std::string_view file;    // source file; "<unnamed>" when empty
  std::uint32_t line = 0;
  std::string_view message;
};

std::string_view level_name(Level level);

// Appends one line (without its line feed):
// "<tag> [2026-12-16 21:04:05.123456 +01:00] INFO [target] file:line: message".
void process_aware_format(std::string& out, std::chrono::system_clock::time_point at,
                          const Record& record);

}  // namespace corvane::logging

#define CORVANE_LOG(level, target, ...)                                                    \
  do {                                                                                     \
    if (::corvane::logging::enabled((level), (target))) {                                  \
      ::corvane::logging::write((level), (target), ::fmt::format(__VA_ARGS__));            \
    }                                                                                      \
  } while (false)

#define CORVANE_LOG_ERROR(target, ...) CORVANE_LOG(::corvane::logging::Level::Error, target, __VA_ARGS__)
#define CORVANE_LOG_WARN(target, ...) CORVANE_LOG(::corvane::logging::Level::Warn, target, __VA_ARGS__)
#define CORVANE_LOG_INFO(target, ...) CORVANE_LOG(::corvane::logging::Level::Info, target, __VA_ARGS__)
#define CORVANE_LOG_DEBUG(target, ...) CORVANE_LOG(::corvane::logging::Level::Debug, target, __VA_ARGS__)
#define CORVANE_LOG_TRACE(target, ...) CORVANE_LOG(::corvane::logging::Level::Trace, target, __VA_ARGS__)
