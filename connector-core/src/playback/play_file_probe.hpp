#pragma once
// Before a library file is played it must open: a regular file (a FIFO or a device at the
// path is refused without blocking), inside one of the configured library sources, its
// real path included, so that a symbolic link cannot lead the proxy out of the library. A
// file on a network share that fails to open starts a wake-and-remount of the share and the
// probe is repeated for up to 20 s; where no remount is available the probe's error stands
// at once. Blocking: the probe runs on the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "playback/playback_areas.hpp"

namespace corvane::commands {

struct PlayFileProbe {
  bool exists = false;
  bool readable = false;
  std::optional<std::uint64_t> size_bytes;
  std::uint64_t elapsed_ms = 0;
};

inline constexpr std::chrono::seconds kWakeRetryDeadline{20};
inline constexpr std::chrono::seconds kRemountFailurePause{3};
inline constexpr std::chrono::seconds kBoundedProbeLimit{3};
inline constexpr std::string_view kFriendlyShareMessage = "file unavailable \u2014 check that your music share is connected";

// Errors: "File not found: {}", the permission marker {"file_path","kind":"fda_permission_required"},
// "Not a regular file: {}", "File access error: {}".
Result<PlayFileProbe> probe_play_file(const std::string& path);
// The remount of a share is asked of `remount`; without one (nullptr), a file that fails to open
// is answered at once.
Result<PlayFileProbe> probe_play_file_with_remount(const std::string& path, playback::ShareRemount* remount);

// Nothing when the whole retrying probe took longer than kBoundedProbeLimit (it is then
// abandoned and finishes on its own: it holds the state, and with it its play road and so
// `remount`, until then, so nothing it touches is destroyed under a hanging mount). `remount`
// is a part of the play road of the program that owns `state`.
std::optional<Result<PlayFileProbe>> probe_play_file_with_remount_bounded(const std::string& path,
                                                                          playback::ShareRemount* remount,
                                                                          playback::SharedState state);

bool play_probe_error_is_remount_candidate(std::string_view path, std::string_view error);
// "network_share_unreachable" for a UNC path whose error names OS error 3, 53 or 67; else the
// error unchanged.
std::string classify_play_local_file_error(std::string_view path, std::string_view error);

// The paths of the configured library sources (library_sources.json in the data directory);
// none when the file is missing or unreadable.
std::vector<std::filesystem::path> library_source_paths();

// Whether the absolute path lies inside one of the sources, compared by whole path
// components after lexical normalisation ("/music/../etc" is not inside "/music").
bool is_inside_library_sources(const std::filesystem::path& path, const std::vector<std::filesystem::path>& sources);

inline constexpr std::string_view kOutsideLibraryText = "File is not inside a library source: {}";

// The outside-library error when the path, or the real path it leads to, lies outside every
// source: a symbolic link inside the library must not lead the proxy to a file outside it.
std::optional<std::string> outside_library_error(const std::string& path,
                                                 const std::vector<std::filesystem::path>& sources);

}  // namespace corvane::commands
