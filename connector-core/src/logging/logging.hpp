#pragma once
// The connector log: the human text log that both programs write into one family of files in
// the user's log folder, every line tagged with the process that wrote it.
//
// Lines are written at a level with a module path as target, and begin with a bracketed
// component tag:
//   CORVANE_LOG_INFO("corvane_connector_core::upnp", "[SSDP] {} answered", address);
//
// This header is the writing side only, cheap to include; where the files live, starting the
// logger and the line format are in "logging/log_files.hpp".

#include <cstdint>
#include <source_location>
#include <string_view>

#include <fmt/core.h>

namespace corvane::logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "corvane_connector_core::logging";
// Targets that reach the file only at warn and above: the mDNS browser's service daemon and
// the audio-tag reader (whose MPEG bitrate warning repeats for every file of a scan).
inline constexpr std::string_view kMdnsDaemonTarget = "mdns_sd";
inline constexpr std::string_view kTagReaderTarget = "taglib";

// ---- writing -----------------------------------------------------------------------------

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

std::string_view level_name(Level level);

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
