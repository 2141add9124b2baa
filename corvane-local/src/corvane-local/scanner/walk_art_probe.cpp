#include "corvane-local/scanner/walk_art_probe.hpp"

#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner::walk_art_probe {

ProbedDirs& PROBED_ALBUM_DIRS() {
  static ProbedDirs dirs;
  return dirs;
}

std::optional<std::filesystem::path> album_dir_for(const std::filesystem::path& audio_path) {
  // The walk hands over a folder's files one after another: the answer for the last folder is
  // kept instead of judging its name again for every file.
  thread_local std::filesystem::path last_folder;
  thread_local std::optional<std::filesystem::path> last_answer;
  thread_local bool known = false;
  if (known && audio_path.parent_path() == last_folder) return last_answer;
  auto dirs = artwork::folder_sidecar::album_art_lookup_dirs(audio_path);
  last_folder = audio_path.parent_path();
  last_answer = dirs.empty() ? std::nullopt : std::optional<std::filesystem::path>(dirs.front());
  known = true;
  return last_answer;
}

Result<bool> should_probe_walk_art(const LocalLibrary& engine,
                                   const std::filesystem::path& audio_path) {
  const auto album_dir = album_dir_for(audio_path);
  if (!album_dir) return true;
  {
    auto probed = PROBED_ALBUM_DIRS().lock();
    if (!probed.was_poisoned() && probed->contains(*album_dir)) return false;
  }
  const std::string path_text = paths::storage_path_string(audio_path);
  const std::string key = paths::canonical_path_key(path_text);
  Result<std::optional<std::optional<bool>>> has_artwork = [&] {
    auto read = engine.read_connection();
    return (*read).query_optional<std::optional<bool>>(
        "SELECT a.artwork_id IS NOT NULL FROM files f "
        "LEFT JOIN tracks t ON t.file_id = f.id LEFT JOIN albums a ON a.id = t.album_id "
        "WHERE f.path_key = ?1 OR (f.path_key IS NULL AND f.absolute_path = ?2) "
        "OR f.absolute_path = ?2 "
        "ORDER BY CASE WHEN f.path_key = ?1 THEN 0 ELSE 1 END, f.id LIMIT 1",
        key, path_text);
  }();
  if (!has_artwork) return std::move(has_artwork).error();
  const bool album_has_artwork =
      has_artwork->has_value() && has_artwork->value().value_or(false);
  if (album_has_artwork) {
    mark_album_dir_handled(*album_dir);
    return false;
  }
  return true;
}

void note_walk_art_probe_attempt(const std::filesystem::path& audio_path, bool /*decision*/) {
  if (const auto album_dir = album_dir_for(audio_path)) mark_album_dir_handled(*album_dir);
}

void mark_album_dir_handled(const std::filesystem::path& dir) {
  auto probed = PROBED_ALBUM_DIRS().lock();
  if (probed.was_poisoned()) return;
  probed->insert(dir);
}

void reset_walk_art_probe_session() {
  auto probed = PROBED_ALBUM_DIRS().lock();
  if (probed.was_poisoned()) return;
  probed->clear();
}

}  // namespace corvane::local::scanner::walk_art_probe
