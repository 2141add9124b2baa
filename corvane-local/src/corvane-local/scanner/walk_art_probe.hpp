#pragma once
// At most one walk-time cover probe per album folder and scan, and none for albums that
// already have artwork.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner::walk_art_probe {

using ProbedDirs = PoisonMutex<std::set<std::filesystem::path>>;
// The album folders probed in this scan (created on first use).
ProbedDirs& PROBED_ALBUM_DIRS();

// The first lookup folder of the file: the parent of a disc folder, else its own folder.
std::optional<std::filesystem::path> album_dir_for(const std::filesystem::path& audio_path);
Result<bool> should_probe_walk_art(const LocalLibrary& engine,
                                   const std::filesystem::path& audio_path);
void note_walk_art_probe_attempt(const std::filesystem::path& audio_path, bool decision = true);
void mark_album_dir_handled(const std::filesystem::path& dir);
void reset_walk_art_probe_session();

}  // namespace corvane::local::scanner::walk_art_probe
