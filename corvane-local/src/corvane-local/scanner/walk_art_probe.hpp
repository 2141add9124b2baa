#pragma once
// At most one walk-time cover probe per album folder and scan, and none for albums that
// already have artwork or for a file the catalogue holds unchanged (its batch commit keeps no
// cover found at walk time).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local {
class LocalLibrary;
}

namespace corvane::local::scanner {
struct ScanSession;
}

// The album folders handled in this scan are the session's `probed_album_dirs`.
namespace corvane::local::scanner::walk_art_probe {

// The first lookup folder of the file: the parent of a disc folder, else its own folder. The
// answer is valid until the thread's next call.
const std::optional<std::filesystem::path>& album_dir_for(const std::filesystem::path& audio_path);
// What the walk read of the file: its size and modification text.
struct WalkedStatus {
  std::int64_t size_bytes = 0;
  std::string modified_at;
};
// With the walked status, a file whose catalogue row is present with the same size and a
// matching modification time is not probed, and its album folder counts as handled.
Result<bool> should_probe_walk_art(const LocalLibrary& engine,
                                   const std::filesystem::path& audio_path,
                                   const std::optional<WalkedStatus>& walked = std::nullopt);
// The walk's own road, where the batch commit reads each file's row anyway: the first file of
// an album folder leaves its answer to the commit (walk_art_needs_probe_on, on the commit's
// connection before it writes), and the folder counts as handled from now on, as every answer
// leaves it. Other files answer at once as should_probe_walk_art does.
enum class WalkArtDecision { Probe, NoProbe, Undecided };
WalkArtDecision decide_walk_art_or_defer(ScanSession& session, const std::filesystem::path& audio_path);
// should_probe_walk_art's catalogue reads for a file whose album folder was not handled yet.
Result<bool> walk_art_needs_probe_on(sqlite::Database& db, const std::filesystem::path& audio_path,
                                     const std::optional<WalkedStatus>& walked);
void note_walk_art_probe_attempt(ScanSession& session, const std::filesystem::path& audio_path,
                                 bool decision = true);
void mark_album_dir_handled(ScanSession& session, const std::filesystem::path& dir);
// The probe of the file at `audio_path` (its stored path text) read its tags and its folder
// cleanly and found no picture.
void note_no_local_picture(ScanSession& session, std::string_view audio_path);
bool found_no_local_picture(ScanSession& session, std::string_view audio_path);
// A new probe of the file starts: what an earlier one found no longer stands.
void forget_no_local_picture(ScanSession& session, std::string_view audio_path);
// Materialisation's one artwork look for the album was the walk's probe of one of its files.
void note_album_looked_at_by_walk(ScanSession& session, std::int64_t album_id);
bool album_looked_at_by_walk(ScanSession& session, std::int64_t album_id);
// Forgets the folders handled, the files found without a picture and the albums so settled.
void reset_walk_art_probe_session(ScanSession& session);

}  // namespace corvane::local::scanner::walk_art_probe
