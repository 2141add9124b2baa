#include "corvane-local/scanner/walk_art_probe.hpp"

#include <tuple>

#include "corvane-local/artwork/folder_sidecar.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::walk_art_probe {

const std::optional<std::filesystem::path>& album_dir_for(const std::filesystem::path& audio_path) {
  // The walk hands over a folder's files one after another: the answer for the last folder is
  // kept instead of judging its name again for every file.
  thread_local std::string last_folder;
  thread_local std::optional<std::filesystem::path> last_answer;
  thread_local bool known = false;
  // The folder's text up to the last separator: the same folder as parent_path names, without
  // building it (a path named with a separator at its end is judged in full).
  const std::string_view text = audio_path.native();
  const std::size_t slash = text.rfind('/');
  const bool plain = slash != std::string_view::npos && slash != 0 && slash + 1 < text.size();
  if (known && plain && text.substr(0, slash) == last_folder) return last_answer;
  auto dirs = artwork::folder_sidecar::album_art_lookup_dirs(audio_path);
  known = plain;
  if (plain) last_folder.assign(text.substr(0, slash));
  last_answer = dirs.empty() ? std::nullopt : std::optional<std::filesystem::path>(dirs.front());
  return last_answer;
}

Result<bool> walk_art_needs_probe_on(sqlite::Database& db, const std::filesystem::path& audio_path,
                                     const std::optional<WalkedStatus>& walked) {
  const std::string path_text = paths::storage_path_string(audio_path);
  const std::string key = paths::canonical_path_key(path_text);
  // The file's stored size, time, status and id.
  using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t>;
  std::optional<Row> row;
  // The row whose key matches (lowest id), else the row of that path: two index probes
  // instead of one statement that sorts its matches.
  for (const bool by_key : {true, false}) {
    auto statement = db.prepare(
        by_key ? "SELECT size_bytes, modified_at, status, id FROM files WHERE path_key = ?1 ORDER BY id LIMIT 1"
               : "SELECT size_bytes, modified_at, status, id FROM files WHERE absolute_path = ?1 ORDER BY id LIMIT 1");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(by_key ? key : path_text); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) continue;
    auto columns = statement->read_all<std::int64_t, std::string, std::string, std::int64_t>();
    if (!columns) return std::move(columns).error();
    row = std::move(*columns);
    break;
  }
  if (!row) return true;
  const auto& [size_bytes, modified_at, status, id] = *row;
  // The same test the batch commit makes before it leaves an unchanged file alone: such a file
  // settles its album folder whatever its album holds, so its album is not looked at.
  if (walked && status == "present" && size_bytes == walked->size_bytes &&
      (mtime_tolerance::mtimes_match_for_path(modified_at, walked->modified_at, path_text) ||
       config::is_network_library_path(path_text))) {
    return false;
  }
  // Whether the file's album has artwork (the first of its tracks, as a join would give).
  auto album = db.query_optional<std::optional<bool>>(
      "SELECT a.artwork_id IS NOT NULL FROM tracks t LEFT JOIN albums a ON a.id = t.album_id "
      "WHERE t.file_id = ?1 LIMIT 1",
      id);
  if (!album) return std::move(album).error();
  const std::optional<bool> has_artwork = album->has_value() ? **album : std::nullopt;
  return !has_artwork.value_or(false);
}

Result<bool> should_probe_walk_art(const LocalLibrary& engine,
                                   const std::filesystem::path& audio_path,
                                   const std::optional<WalkedStatus>& walked) {
  const auto album_dir = album_dir_for(audio_path);
  if (!album_dir) return true;
  ScanSession& session = engine.scan_session();
  {
    auto probed = session.probed_album_dirs.lock();
    if (!probed.was_poisoned() && probed->contains(album_dir->native())) return false;
  }
  Result<bool> needs_probe = false;
  {
    auto read = engine.read_connection();
    needs_probe = walk_art_needs_probe_on(*read, audio_path, walked);
  }
  if (needs_probe && !*needs_probe) mark_album_dir_handled(session, *album_dir);
  return needs_probe;
}

WalkArtDecision decide_walk_art_or_defer(ScanSession& session, const std::filesystem::path& audio_path) {
  const auto& album_dir = album_dir_for(audio_path);
  if (!album_dir) return WalkArtDecision::Probe;
  auto probed = session.probed_album_dirs.lock();
  if (probed.was_poisoned()) return WalkArtDecision::Undecided;
  if (!probed->insert(album_dir->native())) return WalkArtDecision::NoProbe;
  return WalkArtDecision::Undecided;
}

void note_walk_art_probe_attempt(ScanSession& session, const std::filesystem::path& audio_path,
                                 bool /*decision*/) {
  if (const auto album_dir = album_dir_for(audio_path)) mark_album_dir_handled(session, *album_dir);
}

void mark_album_dir_handled(ScanSession& session, const std::filesystem::path& dir) {
  auto probed = session.probed_album_dirs.lock();
  if (probed.was_poisoned()) return;
  probed->insert(dir.native());
}

void note_no_local_picture(ScanSession& session, std::string_view audio_path) {
  auto files = session.files_without_local_picture.lock();
  if (files.was_poisoned()) return;
  files->insert(audio_path);
}

void forget_no_local_picture(ScanSession& session, std::string_view audio_path) {
  auto files = session.files_without_local_picture.lock();
  if (files.was_poisoned() || files->empty()) return;
  files->erase(audio_path);
}

bool found_no_local_picture(ScanSession& session, std::string_view audio_path) {
  auto files = session.files_without_local_picture.lock();
  return !files.was_poisoned() && files->contains(audio_path);
}

void note_album_looked_at_by_walk(ScanSession& session, std::int64_t album_id) {
  auto albums = session.albums_looked_at_by_walk.lock();
  if (albums.was_poisoned()) return;
  albums->insert(album_id);
}

bool album_looked_at_by_walk(ScanSession& session, std::int64_t album_id) {
  auto albums = session.albums_looked_at_by_walk.lock();
  return !albums.was_poisoned() && albums->contains(album_id);
}

void reset_walk_art_probe_session(ScanSession& session) {
  {
    auto files = session.files_without_local_picture.lock();
    if (!files.was_poisoned()) files->clear();
  }
  {
    auto albums = session.albums_looked_at_by_walk.lock();
    if (!albums.was_poisoned()) albums->clear();
  }
  auto probed = session.probed_album_dirs.lock();
  if (probed.was_poisoned()) return;
  probed->clear();
}

}  // namespace corvane::local::scanner::walk_art_probe
