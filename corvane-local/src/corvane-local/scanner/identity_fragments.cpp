#include "corvane-local/scanner/identity_fragments.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "corvane-local/edits/album_edits.hpp"
#include "common/tracing.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"

namespace corvane::local::scanner::identity_fragments {
namespace {

constexpr std::string_view kTargetAlbumEdits = "corvane_local::album_edits";
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

Status ran(Result<std::int64_t> result) {
  if (!result) return std::move(result).error();
  return {};
}

std::uint32_t saturating_count(std::uint64_t n) {
  return n > kMaxCount ? kMaxCount : static_cast<std::uint32_t>(n);
}

void add_saturating(std::uint32_t& total, std::uint64_t n) {
  total = saturating_count(static_cast<std::uint64_t>(total) + std::min<std::uint64_t>(n, kMaxCount));
}

// The snapshots of the ids in order; rows that fail to load or are gone are left out.
std::vector<AlbumRowSnapshot> loadable_snapshots(sqlite::Database& db,
                                                 const std::vector<std::int64_t>& ids) {
  std::vector<AlbumRowSnapshot> snapshots;
  for (const std::int64_t id : ids) {
    auto snapshot = load_album_snapshot(db, id);
    if (snapshot && *snapshot) snapshots.push_back(std::move(**snapshot));
  }
  return snapshots;
}

// Keeper order: user-edited, then more tracks, then with artwork, then the lower id.
bool ranks_before(const AlbumRowSnapshot& a, const AlbumRowSnapshot& b) {
  if (a.user_edited != b.user_edited) return a.user_edited;
  if (a.track_count != b.track_count) return a.track_count > b.track_count;
  if (a.artwork_id.has_value() != b.artwork_id.has_value()) return a.artwork_id.has_value();
  return a.id < b.id;
}

std::string id_list_text(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

}  // namespace

Result<std::optional<AlbumRowSnapshot>> load_album_snapshot(sqlite::Database& db,
                                                            std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT id, title, album_artist_id, year, user_edited, identity_key, track_count, artwork_id "
      "FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<AlbumRowSnapshot>();
  AlbumRowSnapshot snapshot;
  if (auto read = statement->read_all(snapshot.id, snapshot.title, snapshot.album_artist_id,
                                      snapshot.year, snapshot.user_edited, snapshot.identity_key,
                                      snapshot.track_count, snapshot.artwork_id);
      !read) {
    return std::move(read).error();
  }
  return std::optional<AlbumRowSnapshot>(std::move(snapshot));
}

AlbumEditFields winning_fields_from_members(const std::vector<AlbumRowSnapshot>& members,
                                            const AlbumEditFields& edit) {
  const AlbumRowSnapshot* winner = nullptr;
  for (const auto& member : members) {
    if (!member.user_edited) continue;
    if (winner == nullptr || member.track_count > winner->track_count ||
        (member.track_count == winner->track_count && member.id < winner->id)) {
      winner = &member;
    }
  }
  if (winner == nullptr && !members.empty()) winner = &members.front();

  AlbumEditFields fields = edit;
  if (winner == nullptr) return fields;
  if (!fields.title) fields.title = winner->title;
  if (!fields.year) fields.year = winner->year;
  if (!fields.album_artist_id) fields.album_artist_id = winner->album_artist_id;
  return fields;
}

Status apply_fields_to_album(sqlite::Database& db, std::int64_t album_id,
                             const AlbumEditFields& fields, std::string_view now) {
  if (fields.title) {
    if (auto s = ran(db.execute(
            "UPDATE albums SET title = ?2, sort_title = ?3, updated_at = ?4 WHERE id = ?1", album_id,
            *fields.title, icu::to_lower(*fields.title), now));
        !s) {
      return s;
    }
  }
  if (fields.year) {
    if (auto s = ran(db.execute("UPDATE albums SET year = ?2, updated_at = ?3 WHERE id = ?1",
                                album_id, *fields.year, now));
        !s) {
      return s;
    }
  }
  if (fields.album_artist_id) {
    if (auto s = ran(db.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 WHERE id = ?1",
                                album_id, *fields.album_artist_id, now));
        !s) {
      return s;
    }
    if (auto s = ran(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                                "VALUES (?1, ?2, 'primary')",
                                album_id, *fields.album_artist_id));
        !s) {
      return s;
    }
  }
  return ran(
      db.execute("UPDATE albums SET user_edited = 1, updated_at = ?2 WHERE id = ?1", album_id, now));
}

Result<std::string> recompute_album_identity_key(sqlite::Database& db, std::int64_t album_id,
                                                 std::string_view now) {
  std::string title;
  std::optional<std::int64_t> album_artist_id;
  {
    auto statement = db.prepare("SELECT title, album_artist_id FROM albums WHERE id = ?1");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
    if (auto read = statement->read_all(title, album_artist_id); !read) {
      return std::move(read).error();
    }
  }
  auto disc = db.query_optional<std::optional<std::int64_t>>(
      "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present'", album_id);
  if (!disc) return std::move(disc).error();
  const std::optional<std::int64_t> disc_number = disc->has_value() ? **disc : std::nullopt;
  auto is_dsd = identity::album_media_class_from_tracks(db, album_id);
  if (!is_dsd) return std::move(is_dsd).error();
  auto folder_token = identity::load_album_folder_token(db, album_id);
  if (!folder_token) return std::move(folder_token).error();

  std::string key = identity::canonical_album_identity_key(title, album_artist_id, disc_number,
                                                           *is_dsd, *folder_token);
  if (auto s = ran(db.execute("UPDATE albums SET identity_key = ?2, updated_at = ?3 WHERE id = ?1",
                              album_id, key, now));
      !s) {
    return std::move(s).error();
  }
  return key;
}

Result<FragmentMergeOutcome> merge_fragment_members(sqlite::Database& db,
                                                    const std::vector<std::int64_t>& album_ids,
                                                    const AlbumEditFields& fields,
                                                    std::string_view now) {
  FragmentMergeOutcome outcome;
  const std::vector<AlbumRowSnapshot> snapshots = loadable_snapshots(db, album_ids);
  if (snapshots.empty()) return outcome;

  const AlbumRowSnapshot& keeper = *std::min_element(snapshots.begin(), snapshots.end(), ranks_before);
  outcome.keeper_album_id = keeper.id;
  if (auto applied = apply_fields_to_album(db, keeper.id, fields, now); !applied) {
    return std::move(applied).error();
  }

  if (snapshots.size() > 1) {
    for (const auto& fragment : snapshots) {
      if (fragment.id == keeper.id) continue;
      auto moved = db.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1",
                              fragment.id, keeper.id, now);
      if (!moved) return std::move(moved).error();
      const std::uint32_t fragment_tracks =
          saturating_count(static_cast<std::uint64_t>(std::max<std::int64_t>(*moved, 0)));
      if (auto folded = dedupe::merge_album_into_keeper(db, fragment.id, keeper.id, now); !folded) {
        return std::move(folded).error();
      }
      outcome.merged.push_back(fragment.id);
      if (auto s = ran(db.execute("DELETE FROM album_artists WHERE album_id = ?1", fragment.id)); !s) {
        return std::move(s).error();
      }
      auto deleted = db.execute(
          "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
          fragment.id);
      if (!deleted) return std::move(deleted).error();
      add_saturating(outcome.tracks_repointed, fragment_tracks);
      if (*deleted > 0) {
        auto purged = enrichment_queue::purge_pending_enrichment_for_album(db, fragment.id);
        if (!purged) return std::move(purged).error();
      }
    }
    if (auto s = ran(db.execute(
            "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND "
            "status = 'present'), updated_at = ?2 WHERE id = ?1",
            keeper.id, now));
        !s) {
      return std::move(s).error();
    }
  }
  if (auto key = recompute_album_identity_key(db, keeper.id, now); !key) {
    return std::move(key).error();
  }
  return outcome;
}

Result<std::vector<Placement>> track_placements(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT t.album_id, a.title, f.absolute_path FROM tracks t "
      "JOIN albums a ON a.id = t.album_id JOIN files f ON f.id = t.file_id "
      "WHERE t.status = 'present'");
  if (!statement) return std::move(statement).error();
  std::vector<Placement> placements;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return placements;
    if (statement->is_null(2)) continue;
    placements.push_back({statement->get<std::int64_t>(0),
                          statement->get<std::optional<std::string>>(1).value_or(""),
                          statement->get<std::string>(2)});
  }
}

Result<std::vector<FragmentGroup>> fragment_groups_from_placements(
    sqlite::Database& db, const std::vector<Placement>& placements) {
  std::map<FragmentBucketKey, std::set<std::int64_t>> buckets;
  for (const auto& placement : placements) {
    auto directory = album_edits::album_directory_key(placement.file_path);
    if (!directory) continue;
    buckets[{std::move(*directory), identity::normalize_album_title(placement.album_title)}].insert(
        placement.album_id);
  }

  std::vector<FragmentGroup> groups;
  for (const auto& [bucket, ids] : buckets) {
    if (ids.size() < 2) continue;
    std::set<std::string> keys;
    for (const std::int64_t id : ids) {
      auto snapshot = load_album_snapshot(db, id);
      if (!snapshot || !*snapshot || !(*snapshot)->identity_key) continue;
      const std::string_view key = icu::trim_white_space(*(*snapshot)->identity_key);
      if (!key.empty()) keys.insert(*(*snapshot)->identity_key);
    }
    if (keys.size() >= 2) groups.emplace_back(ids.begin(), ids.end());
  }
  return groups;
}

Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database& db) {
  auto placements = track_placements(db);
  if (!placements) return std::move(placements).error();
  auto groups = fragment_groups_from_placements(db, *placements);
  if (!groups) return std::move(groups).error();
  return saturating_count(groups->size());
}

Result<FragmentRepairReport> repair_identity_fragments(sqlite::Database& db, std::string_view now) {
  auto placements = track_placements(db);
  if (!placements) return std::move(placements).error();
  auto groups = fragment_groups_from_placements(db, *placements);
  if (!groups) return std::move(groups).error();

  FragmentRepairReport report;
  for (const FragmentGroup& group : *groups) {
    // Albums merged away by an earlier group are gone now and shrink this one.
    const std::vector<AlbumRowSnapshot> snapshots = loadable_snapshots(db, group);
    if (snapshots.size() < 2) continue;
    const AlbumEditFields fields = winning_fields_from_members(snapshots, {});
    if (!fields.album_artist_id) continue;
    const auto edited = std::count_if(snapshots.begin(), snapshots.end(),
                                      [](const AlbumRowSnapshot& s) { return s.user_edited; });
    // Two user edits disagreeing with an unedited artist are the user's call, not ours.
    const bool unedited_artist_differs =
        std::any_of(snapshots.begin(), snapshots.end(), [&](const AlbumRowSnapshot& s) {
          return !s.user_edited && s.album_artist_id != fields.album_artist_id;
        });
    if (unedited_artist_differs && edited > 1) continue;

    auto outcome = merge_fragment_members(db, group, fields, now);
    if (!outcome) return std::move(outcome).error();
    if (outcome->merged.empty()) continue;
    tracing::emit(tracing::Level::Info, kTargetAlbumEdits, "identity_fragments_merged",
                  {{"keeper", outcome->keeper_album_id},
                   tracing::Field::debug("merged", id_list_text(outcome->merged)),
                   {"norm_title", snapshots.front().title}});
    add_saturating(report.groups_merged, 1);
    if (group.size() - 1 <= kMaxCount) add_saturating(report.albums_collapsed, group.size() - 1);
  }
  return report;
}

Result<std::uint32_t> FragmentCatalogRepairs::repair_va_misfiled_albums(sqlite::Database& db) {
  return compilations::repair_va_misfiled_albums_scoped(db, std::nullopt);
}

Status FragmentCatalogRepairs::refresh_album_media_class_identity_keys(sqlite::Database& db,
                                                                       std::string_view now) {
  return dedupe::refresh_album_media_class_identity_keys(db, now);
}

Result<std::uint32_t> FragmentCatalogRepairs::count_identity_fragment_groups(sqlite::Database& db) {
  return identity_fragments::count_identity_fragment_groups(db);
}

Result<FragmentRepairReport> FragmentCatalogRepairs::repair_identity_fragments(
    sqlite::Database& db, std::string_view now) {
  return identity_fragments::repair_identity_fragments(db, now);
}

}  // namespace corvane::local::scanner::identity_fragments
