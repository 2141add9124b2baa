#include "corvane-local/scanner/tags/folder_gate.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "corvane-local/clock_text.hpp"
#include "corvane-local/jobs/claims.hpp"
#include "common/poison_mutex.hpp"
#include "common/tracing.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scan_skips/scan_skips.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/staged.hpp"

namespace corvane::local::scanner::tags {
namespace {

// A snapshot as one text: a flags byte (compilation, album artist present), then the album
// title, the album artist when present and each performer, each as its length (7 bits a byte,
// lowest first) and its bytes, the performers after their count.
void put_length(std::string& out, std::size_t length) {
  do {
    const auto low = static_cast<unsigned char>(length & 0x7f);
    length >>= 7;
    out.push_back(static_cast<char>(length != 0 ? low | 0x80 : low));
  } while (length != 0);
}

void put_text(std::string& out, std::string_view text) {
  put_length(out, text.size());
  out.append(text);
}

std::size_t take_length(std::string_view packed, std::size_t& at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(packed[at++]);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return length;
  }
}

std::string take_text(std::string_view packed, std::size_t& at) {
  const std::size_t length = take_length(packed, at);
  std::string text(packed.substr(at, length));
  at += length;
  return text;
}

std::string packed_snapshot(const FolderTagSnapshot& snapshot) {
  std::size_t size = 4 + snapshot.album_title.size() + (snapshot.album_artist ? snapshot.album_artist->size() + 2 : 0);
  for (const auto& artist : snapshot.artists) size += artist.size() + 2;
  std::string packed;
  packed.reserve(size);
  packed.push_back(static_cast<char>((snapshot.is_compilation ? 1 : 0) | (snapshot.album_artist ? 2 : 0)));
  put_text(packed, snapshot.album_title);
  if (snapshot.album_artist) put_text(packed, *snapshot.album_artist);
  put_length(packed, snapshot.artists.size());
  for (const auto& artist : snapshot.artists) put_text(packed, artist);
  return packed;
}

FolderTagSnapshot unpacked_snapshot(std::string_view packed) {
  FolderTagSnapshot snapshot;
  const auto flags = static_cast<unsigned char>(packed[0]);
  std::size_t at = 1;
  snapshot.is_compilation = (flags & 1) != 0;
  snapshot.album_title = take_text(packed, at);
  if ((flags & 2) != 0) snapshot.album_artist = take_text(packed, at);
  const std::size_t artists = take_length(packed, at);
  snapshot.artists.reserve(artists);
  for (std::size_t i = 0; i < artists; ++i) snapshot.artists.push_back(take_text(packed, at));
  return snapshot;
}

bool names_hold(std::string_view joined, std::string_view name) {
  for (std::size_t at = 0; at < joined.size();) {
    const std::size_t end = joined.find('\0', at);
    if (joined.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}
// An absolute path that lexically_normal leaves as it is: no empty, "." or ".." part and no
// separator at the end.
bool is_plain_absolute(std::string_view text) {
  if (text.size() < 2 || text.front() != '/' || text.back() == '/') return false;
  for (std::size_t at = 1; at < text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    const std::string_view part = text.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string key_of(const std::filesystem::path& path) { return path.lexically_normal().native(); }
std::uint64_t digest_of(std::string_view text) { return std::hash<std::string_view>()(text); }
std::uint64_t snapshot_key(const std::filesystem::path& path) { return digest_of(key_of(path)); }
// The folder's path and the title, a NUL between them.
std::uint64_t decision_key(const std::filesystem::path& directory, const std::string& normalized_title) {
  std::string key = key_of(directory);
  key.push_back('\0');
  key += normalized_title;
  return digest_of(key);
}

// The slot of `packed` in the content table: the one holding it, or the free one it would go in.
std::size_t content_slot(const std::vector<std::uint32_t>& table, const std::deque<std::string>& distinct,
                         std::string_view packed) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t at = digest_of(packed) & mask;; at = (at + 1) & mask) {
    if (table[at] == 0 || distinct[table[at] - 1] == packed) return at;
  }
}

// Room for one more number, the table kept at most half full.
void make_room_for_one_more(std::vector<std::uint32_t>& table, const std::deque<std::string>& distinct) {
  if ((distinct.size() + 1) * 2 <= table.size()) return;
  std::vector<std::uint32_t> grown(std::max<std::size_t>(table.size() * 2, 1024), 0);
  for (const std::uint32_t number : table) {
    if (number != 0) grown[content_slot(grown, distinct, distinct[number - 1])] = number;
  }
  table.swap(grown);
}

void announce_folder_sweep(std::int64_t folder_id) {
  tracing::emit(tracing::Level::Info, "corvane_local::scan",
                "folder materialize gate: pending read_tags reached zero — deferring to chunked sweep",
                {{"folder_id", folder_id}});
}

Result<bool> folder_has_open_tag_reads(sqlite::Database& db, std::int64_t folder_id) {
  // Whether any is left is all this needs: counting them for every file would read the
  // folder's whole queue each time.
  auto open = db.query_one<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM scan_jobs "
      "WHERE folder_id = ?1 "
      "AND job_type = 'read_tags' "
      "AND (status = 'pending' OR status = 'running') "
      "AND file_id IS NOT NULL)",
      folder_id);
  if (!open) return std::move(open).error();
  return *open > 0;
}

bool has_walk_audio_extension(const std::filesystem::path& path) {
  auto extension = format::extension_text(path);
  if (!extension) return false;
  const std::string lower = ascii::lower(*extension);
  static constexpr std::string_view kAudio[] = {"flac", "mp3", "aiff", "aif", "wav",
                                                "m4a",  "ogg", "opus", "dsf", "dff"};
  return std::find(std::begin(kAudio), std::end(kAudio), lower) != std::end(kAudio);
}

}  // namespace

void FolderGate::register_walked_audio_file(const std::filesystem::path& path) {
  if (!has_walk_audio_extension(path) || !path.has_parent_path()) return;
  // The walk hands over canonical paths: their folder and name are cut from the text as it is.
  const std::string_view text = path.native();
  std::uint64_t folder = 0;
  std::string name;
  if (is_plain_absolute(text)) {
    const std::size_t slash = text.rfind('/');
    folder = digest_of(slash == 0 ? std::string_view("/") : text.substr(0, slash));
    name = std::string(text.substr(slash + 1));
  } else {
    const std::filesystem::path file = path.lexically_normal();
    folder = digest_of(file.parent_path().native());
    name = file.filename().native();
  }
  auto locked = walk_parent_index_.lock_checked();
  if (!locked) return;
  std::string& names = (**locked)[folder];
  if (names_hold(names, name)) return;
  names += name;
  names.push_back('\0');
}

void FolderGate::store_folder_tag_snapshot(const std::filesystem::path& path, const TrackTags& tags) {
  FolderTagSnapshot snapshot{snapshot_album_title(tags, path), normalize_people(tags.artists),
                             tags.album_artist ? clean(std::string_view(*tags.album_artist)) : std::nullopt,
                             tags.is_compilation};
  std::string packed = packed_snapshot(snapshot);
  const std::uint64_t file_key = snapshot_key(path);
  auto locked = snapshots_.lock_checked();
  if (!locked) return;
  SnapshotMap& snapshots = **locked;
  make_room_for_one_more(snapshots.by_content, snapshots.distinct);
  std::uint32_t& number = snapshots.by_content[content_slot(snapshots.by_content, snapshots.distinct, packed)];
  if (number == 0) {
    snapshots.distinct.push_back(std::move(packed));
    number = static_cast<std::uint32_t>(snapshots.distinct.size());
  }
  snapshots.by_file[file_key] = number - 1;
}

void FolderGate::reset_folder_consensus_cache() {
  // New maps in place of the old: a cleared hash map keeps its buckets.
  if (auto locked = walk_parent_index_.lock_checked()) **locked = WalkParentIndex();
  if (auto locked = snapshots_.lock_checked()) **locked = SnapshotMap();
  if (auto locked = decisions_.lock_checked()) **locked = DecisionCache();
}

void FolderGate::release_folder_consensus_after_sweeps() {
  reset_folder_consensus_cache();
  (void)::malloc_trim(0);
}

std::vector<std::filesystem::path> FolderGate::walked_audio_files_in(const std::filesystem::path& directory) {
  auto locked = walk_parent_index_.lock_checked();
  if (!locked) return {};
  const std::string key = key_of(directory);
  auto found = (*locked)->find(digest_of(key));
  if (found == (*locked)->end()) return {};
  std::vector<std::filesystem::path> files;
  const std::string_view names = found->second;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = names.find('\0', at);
    files.push_back(std::filesystem::path(key) / names.substr(at, end - at));
    at = end + 1;
  }
  return files;
}

std::optional<FolderTagSnapshot> FolderGate::folder_tag_snapshot_for(const std::filesystem::path& path) {
  auto locked = snapshots_.lock_checked();
  if (!locked) return std::nullopt;
  const SnapshotMap& snapshots = **locked;
  auto found = snapshots.by_file.find(snapshot_key(path));
  if (found == snapshots.by_file.end()) return std::nullopt;
  return unpacked_snapshot(snapshots.distinct[found->second]);
}

std::optional<FolderAlbumDecision> FolderGate::cached_folder_album_decision(const std::filesystem::path& directory,
                                                                            const std::string& normalized_title) {
  auto locked = decisions_.lock_checked();
  if (!locked) return std::nullopt;
  auto found = (*locked)->find(decision_key(directory, normalized_title));
  if (found == (*locked)->end()) return std::nullopt;
  return found->second;
}

void FolderGate::store_folder_album_decision(const std::filesystem::path& directory,
                                             const std::string& normalized_title, FolderAlbumDecision decision) {
  auto locked = decisions_.lock_checked();
  if (!locked) return;
  (**locked)[decision_key(directory, normalized_title)] = std::move(decision);
}

Status FolderGate::persist_read_tags_with_folder_gate_in_transaction(ScanSession& session, sqlite::Database& db,
                                                                     const jobs::ClaimedJob& job, std::int64_t file_id,
                                                                     std::int64_t folder_id, const std::string& file_path,
                                                                     TrackTags tags) {
  auto encoded = encode_staged_tags(tags);
  if (!encoded) return std::move(encoded).error();
  return persist_read_tags_with_folder_gate_in_transaction(session, db, job, file_id, folder_id, file_path, tags,
                                                           *encoded);
}

Status FolderGate::persist_read_tags_with_folder_gate_in_transaction(ScanSession& session, sqlite::Database& db,
                                                                     const jobs::ClaimedJob& job, std::int64_t file_id,
                                                                     std::int64_t folder_id, const std::string& file_path,
                                                                     const TrackTags& tags, std::string_view staged_json) {
  const auto started = std::chrono::steady_clock::now();
  const bool parked = tags.is_dsd && !tags.duration_ms;
  if (auto staged = stage_encoded_tags_in_transaction(db, file_id, folder_id, staged_json); !staged) return staged;
  if (parked) {
    if (auto skip = scan_skips::insert_scan_skip_on_connection(
            db, std::nullopt, file_path, "tag_parse_parked",
            "unreadable or incomplete DSD — filename metadata only", scan_skips::ScanSkipCategory::TagError);
        !skip) {
      return skip;
    }
  } else {
    auto resolved = db.execute(
        "UPDATE scan_skips SET resolved_at = ?2 WHERE file_path = ?1 AND resolved_at IS NULL", file_path,
        catalogue_now_text());
    if (!resolved) return std::move(resolved).error();
  }
  if (auto completed = LocalLibrary::complete_job_on_connection(db, job); !completed) return completed;
  timing::note_profile_origin(session);
  session.timings.per_file_db_write_ns.fetch_add(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()));
  session.timings.per_file_db_write_files.fetch_add(1);
  // A job completed ahead has a later result of its folder in this transaction whose job, with
  // its file, is still open.
  if (jobs::CompletedAhead::covers(job)) return {};
  auto open = folder_has_open_tag_reads(db, folder_id);
  if (!open) return std::move(open).error();
  if (!*open && !held_back_during_walk(folder_id)) announce_folder_sweep(folder_id);
  return {};
}

bool FolderGate::held_back_during_walk(std::int64_t folder_id) {
  auto holds = walk_holds_.lock();
  if (!holds->walking.contains(folder_id)) return false;
  holds->emptied.insert(folder_id);
  return true;
}

void FolderGate::hold_sweep_announcement_during_walk(std::int64_t folder_id, std::int64_t scan_run_id) {
  auto holds = walk_holds_.lock();
  holds->walking[folder_id] = scan_run_id;
  holds->read_beside.erase(folder_id);
  holds->emptied.erase(folder_id);
}

std::optional<std::int64_t> FolderGate::note_tags_read_beside_walk(std::int64_t folder_id) {
  auto holds = walk_holds_.lock();
  const auto walking = holds->walking.find(folder_id);
  if (walking == holds->walking.end()) return std::nullopt;
  holds->read_beside.insert(folder_id);
  return walking->second;
}

bool FolderGate::tags_read_beside_walk(std::int64_t folder_id) {
  auto holds = walk_holds_.lock();
  return holds->read_beside.contains(folder_id);
}

Status FolderGate::release_sweep_announcement_after_walk(sqlite::Database& db, std::int64_t folder_id) {
  bool emptied = false;
  {
    auto holds = walk_holds_.lock();
    holds->walking.erase(folder_id);
    holds->read_beside.erase(folder_id);
    emptied = holds->emptied.erase(folder_id) > 0;
  }
  if (!emptied) return {};
  auto open = folder_has_open_tag_reads(db, folder_id);
  if (!open) return std::move(open).error();
  if (!*open) announce_folder_sweep(folder_id);
  return {};
}

}  // namespace corvane::local::scanner::tags
