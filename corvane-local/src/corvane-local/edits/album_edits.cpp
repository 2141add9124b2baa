#include "corvane-local/edits/album_edits.hpp"

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "common/tracing.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::album_edits {

std::optional<std::string> album_directory_key(std::string_view file_path) {
  const std::filesystem::path parent = std::filesystem::path(std::string(file_path)).parent_path();
  if (parent.empty()) return std::nullopt;
  return paths::canonical_path_key(paths::storage_path_string(parent));
}

Result<std::set<std::string>> album_directory_keys_for_album(sqlite::Database& db,
                                                             std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT f.absolute_path FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.album_id = ?1 AND t.status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  std::set<std::string> keys;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return keys;
    if (statement->is_null(0)) continue;
    if (auto key = album_directory_key(statement->get_text(0))) keys.insert(std::move(*key));
  }
}

Result<std::optional<std::int64_t>> find_user_edited_album_for_ingest(sqlite::Database& db,
                                                                      std::int64_t file_id,
                                                                      std::string_view album_title) {
  auto path = db.query_one<std::optional<std::string>>(
      "SELECT absolute_path FROM files WHERE id = ?1", file_id);
  if (!path) return std::move(path).error();
  if (!path->has_value()) {
    return Error("Invalid column type Null at index: 0, name: absolute_path",
                 std::string(sqlite::kConversionCode));
  }
  const auto directory = album_directory_key(**path);
  if (!directory) return std::optional<std::int64_t>();

  // Read the candidates first: their directory sets need the connection again.
  std::vector<std::pair<std::int64_t, std::string>> edited;
  {
    auto statement =
        db.prepare("SELECT id, title FROM albums WHERE COALESCE(user_edited, 0) = 1");
    if (!statement) return std::move(statement).error();
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      edited.emplace_back(statement->get_int64(0), statement->get_text(1));
    }
  }
  const std::string wanted = identity::normalize_album_title(album_title);
  for (const auto& [album_id, title] : edited) {
    if (identity::normalize_album_title(title) != wanted) continue;
    auto keys = album_directory_keys_for_album(db, album_id);
    if (!keys) return std::move(keys).error();
    if (keys->contains(*directory)) return std::optional<std::int64_t>(album_id);
  }
  return std::optional<std::int64_t>();
}

}  // namespace corvane::local::album_edits

namespace corvane::local::album_edits {
namespace {

namespace fragments = scanner::identity_fragments;

bool shares_key(const std::set<std::string>& a, const std::set<std::string>& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  for (const auto& key : small) {
    if (large.contains(key)) return true;
  }
  return false;
}

// The album and every album with a present track in one of its directories under a title that
// normalises alike; ascending ids.
Result<std::vector<std::int64_t>> fragment_members(sqlite::Database& db, const fragments::AlbumRowSnapshot& album) {
  auto directories = album_directory_keys_for_album(db, album.id);
  if (!directories) return std::move(directories).error();
  std::set<std::int64_t> members{album.id};
  if (!directories->empty()) {
    const std::string norm = identity::normalize_album_title(album.title);
    auto statement = db.prepare(
        "SELECT DISTINCT a.id, a.title FROM albums a JOIN tracks t ON t.album_id = a.id "
        "JOIN files f ON f.id = t.file_id WHERE t.status = 'present'");
    if (!statement) return std::move(statement).error();
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      candidates.emplace_back(statement->get_int64(0), statement->get_text(1));
    }
    for (const auto& [id, title] : candidates) {
      if (members.contains(id) || identity::normalize_album_title(title) != norm) continue;
      auto other = album_directory_keys_for_album(db, id);
      if (!other) return std::move(other).error();
      if (shares_key(*directories, *other)) members.insert(id);
    }
  }
  return std::vector<std::int64_t>(members.begin(), members.end());
}

}  // namespace

Result<AtomicAlbumEditReport> apply_atomic_album_edit(sqlite::Database& db, std::int64_t album_id,
                                                      const AlbumEditFields& edit, std::string_view now) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred);
  if (!transaction) return std::move(transaction).error();
  auto snapshot = fragments::load_album_snapshot(db, album_id);
  if (!snapshot) return std::move(snapshot).error();
  std::vector<std::int64_t> members;
  if (*snapshot) {
    auto found = fragment_members(db, **snapshot);
    if (!found) return std::move(found).error();
    members = std::move(*found);
  }
  std::vector<fragments::AlbumRowSnapshot> snapshots;
  for (std::int64_t id : members) {
    auto loaded = fragments::load_album_snapshot(db, id);
    if (loaded && *loaded) snapshots.push_back(std::move(**loaded));
  }
  const AlbumEditFields fields = fragments::winning_fields_from_members(snapshots, edit);
  auto merged = fragments::merge_fragment_members(db, members, fields, now);
  if (!merged) return std::move(merged).error();
  auto key = fragments::recompute_album_identity_key(db, merged->keeper_album_id, now);
  if (!key) return std::move(key).error();
  if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
  AtomicAlbumEditReport report{merged->keeper_album_id, merged->merged, merged->tracks_repointed, std::move(*key)};
  tracing::emit(tracing::Level::Info, "corvane_local::album_edits", "album_edit_atomic_applied",
                {{"keeper_album_id", report.keeper_album_id},
                 {"merged", static_cast<std::int64_t>(report.merged.size())},
                 {"tracks_repointed", static_cast<std::int64_t>(report.tracks_repointed)},
                 {"identity_key", report.identity_key}});
  return report;
}

}  // namespace corvane::local::album_edits
