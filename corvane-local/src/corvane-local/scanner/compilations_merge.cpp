// Folding the albums of one compilation that were filed under several album artists.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/db/sql_util.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/scanner/compilations.hpp"
#include "corvane-local/scanner/compilations_repair.hpp"
#include "corvane-local/scanner/enrichment_queue.hpp"

namespace corvane::local::scanner::compilations {
namespace {

constexpr std::string_view kCompilationsMergeLibraryTarget = "corvane_local::library";
// Some 2,500 writes a transaction on a library of scattered ten-track compilations: the write
// connection is held for some tens of milliseconds at a time.
constexpr std::size_t kClustersPerCommit = 50;
// One query a family costs about as much as reading the performers of some fifty tracks.
constexpr std::int64_t kTracksPerFamilyQuery = 50;
constexpr std::size_t kFamiliesBeforeOnePass = 64;

Result<std::vector<AlbumRow>> load_album_rows(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT a.id, a.title, a.album_artist_id, COALESCE(r.name, ''), a.year, "
      "COALESCE(a.track_count, 0), a.artwork_id FROM albums a "
      "LEFT JOIN artists r ON r.id = a.album_artist_id "
      "WHERE EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id AND t.status = 'present') "
      "ORDER BY a.id");
  if (!statement) return std::move(statement).error();
  return sql::collect<AlbumRow>(*statement, [](const sqlite::Statement& s) -> Result<AlbumRow> {
    AlbumRow row;
    if (auto read = s.read_all(row.id, row.title, row.album_artist_id, row.album_artist_name,
                               row.year, row.track_count, row.artwork_id);
        !read) {
      return std::move(read).error();
    }
    return row;
  });
}

bool has_two_album_artists(const std::vector<AlbumRow>& members) {
  std::set<std::int64_t> artists;
  for (const auto& m : members) {
    if (m.album_artist_id) artists.insert(*m.album_artist_id);
  }
  return artists.size() >= 2;
}

// A family with albums of two album artists is a split compilation when its present tracks name
// three performers between them.
Result<bool> group_is_split_compilation(sqlite::Database& db, const std::vector<AlbumRow>& members) {
  if (!has_two_album_artists(members)) return false;
  // The unary plus keeps the planner off the index of every present track: it starts from the
  // group's albums instead.
  auto statement = db.prepare(
      "SELECT COUNT(DISTINCT ta.artist_id) FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
      "WHERE ta.role = 'performer' AND +t.status = 'present' AND t.album_id IN (" +
      sql::placeholders(members.size()) + ")");
  if (!statement) return std::move(statement).error();
  std::vector<std::int64_t> ids;
  for (const auto& m : members) ids.push_back(m.id);
  if (auto bound = sql::bind_ids(*statement, 0, ids); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  return *has_row && statement->get<std::int64_t>(0) >= 3;
}

// The performers of every album's present tracks, up to three an album (a family needs no more),
// read in one pass: where many families are to be decided, one query a family costs more.
using AlbumPerformers = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;
Result<AlbumPerformers> load_album_performers(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT t.album_id, ta.artist_id FROM track_artists ta JOIN tracks t ON t.id = ta.track_id "
      "WHERE ta.role = 'performer' AND t.status = 'present' AND t.album_id IS NOT NULL "
      "AND ta.artist_id IS NOT NULL");
  if (!statement) return std::move(statement).error();
  AlbumPerformers performers;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return performers;
    std::vector<std::int64_t>& of_album = performers[statement->get_int64(0)];
    const std::int64_t performer = statement->get_int64(1);
    if (of_album.size() < 3 && std::find(of_album.begin(), of_album.end(), performer) == of_album.end()) {
      of_album.push_back(performer);
    }
  }
}

bool group_is_split_compilation(const AlbumPerformers& performers, const std::vector<AlbumRow>& members) {
  if (!has_two_album_artists(members)) return false;
  std::set<std::int64_t> distinct;
  for (const auto& m : members) {
    auto found = performers.find(m.id);
    if (found == performers.end()) continue;
    distinct.insert(found->second.begin(), found->second.end());
    if (distinct.size() >= 3) return true;
  }
  return false;
}

const AlbumRow& pick_canonical_album(const std::vector<const AlbumRow*>& members) {
  const AlbumRow* best = members.front();
  for (const AlbumRow* m : members) {
    const bool more_tracks = m->track_count > best->track_count;
    const bool same_tracks = m->track_count == best->track_count;
    const bool better_art = m->artwork_id.has_value() && !best->artwork_id.has_value();
    const bool same_art = m->artwork_id.has_value() == best->artwork_id.has_value();
    if (more_tracks || (same_tracks && better_art) || (same_tracks && same_art && m->id < best->id)) {
      best = m;
    }
  }
  return *best;
}

std::optional<std::int64_t> embedded_artwork_id_for_album(sqlite::Database& db,
                                                          std::optional<std::int64_t> artwork_id) {
  if (!artwork_id) return std::nullopt;
  auto embedded = db.query_optional<bool>("SELECT source = 'embedded' FROM artwork WHERE id = ?1",
                                          *artwork_id);
  if (!embedded || !*embedded || !**embedded) return std::nullopt;
  return artwork_id;
}

Status merge_album_artwork(sqlite::Database& db, std::int64_t member, std::int64_t survivor) {
  auto statement = db.prepare(
      "SELECT (SELECT artwork_id FROM albums WHERE id = ?1), "
      "(SELECT artwork_id FROM albums WHERE id = ?2)");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(member, survivor); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  const auto member_art = statement->get<std::optional<std::int64_t>>(0);
  const auto survivor_art = statement->get<std::optional<std::int64_t>>(1);
  statement = sqlite::Statement();
  std::optional<std::int64_t> chosen = embedded_artwork_id_for_album(db, survivor_art);
  if (!chosen) chosen = embedded_artwork_id_for_album(db, member_art);
  if (!chosen) chosen = survivor_art;
  if (!chosen) chosen = member_art;
  if (!chosen || chosen == survivor_art) return {};
  // The thumbnail key belongs to the picture: it moves with the member's artwork, or the
  // survivor would show a cover whose thumbnail is never found.
  return without_value(db.execute(
      "UPDATE albums SET artwork_id = ?2, "
      "cover_art_thumb_hash = (SELECT cover_art_thumb_hash FROM albums WHERE id = ?3) WHERE id = ?1",
      survivor, *chosen, member));
}

// Recounts a compilation's surviving album and stores the identity key the album dedupe after
// the scan works out for it: refiled under Various Artists and holding its family's tracks, its
// key names another artist and folder than the one it was written with, and storing it with the
// counts spares the dedupe a write of its own for every such album.
Status recount_and_rekey_survivor(sqlite::Database& db, std::int64_t album_id, std::string_view now) {
  auto statement = db.prepare(
      "SELECT COALESCE(a.title, ''), a.album_artist_id, (SELECT MAX(t.disc_number) FROM tracks t "
      "WHERE t.album_id = a.id AND t.status = 'present') FROM albums a WHERE a.id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return bound;
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return {};
  const std::string title = statement->get<std::string>(0);
  const auto album_artist_id = statement->get<std::optional<std::int64_t>>(1);
  const auto max_present_disc = statement->get<std::optional<std::int64_t>>(2);
  statement = sqlite::Statement();
  auto is_dsd = identity::album_media_class_from_tracks(db, album_id);
  if (!is_dsd) return std::move(is_dsd).error();
  auto key = identity::album_identity_key_for_album(db, album_id, title, album_artist_id, max_present_disc, *is_dsd);
  if (!key) return std::move(key).error();
  return without_value(db.execute(
      "UPDATE albums SET track_count = (SELECT COUNT(*) FROM tracks WHERE album_id = ?1 AND "
      "status = 'present'), disc_count = ?4, identity_key = ?3, updated_at = ?2 WHERE id = ?1",
      album_id, now, *key, max_present_disc));
}

// Files a compilation's surviving album under Various Artists, credited to them alone.
Status refile_under_various_artists(sqlite::Database& db, std::int64_t survivor, std::int64_t va,
                                    std::string_view now) {
  if (auto s = without_value(db.execute("UPDATE albums SET album_artist_id = ?2, updated_at = ?3 "
                              "WHERE id = ?1 AND COALESCE(user_edited, 0) = 0",
                              survivor, va, now));
      !s) {
    return s;
  }
  // Which member survives follows the order its family's tracks were read in, so it keeps no
  // link to the artist it happened to be filed under, as the other members keep none: refiled
  // under Various Artists, it is credited to them alone. A user-edited album keeps its own.
  if (auto s = without_value(db.execute("DELETE FROM album_artists WHERE album_id = ?1 AND artist_id <> ?2 AND "
                              "(SELECT COALESCE(user_edited, 0) FROM albums WHERE id = ?1) = 0",
                              survivor, va));
      !s) {
    return s;
  }
  return without_value(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                                  "VALUES (?1, ?2, 'primary')",
                                  survivor, va));
}

Status merge_album_cluster(sqlite::Database& db, const std::vector<const AlbumRow*>& members,
                           std::int64_t va, std::string_view now) {
  const std::string& title = members.front()->title;
  const AlbumRow* canonical = nullptr;
  for (const AlbumRow* m : members) {
    if (m->album_artist_id == va || is_various_artists(m->album_artist_name)) {
      canonical = m;
      break;
    }
  }
  if (canonical == nullptr) canonical = &pick_canonical_album(members);

  auto found = db.query_optional<std::int64_t>(
      "SELECT id FROM albums WHERE title = ?1 AND album_artist_id = ?2 LIMIT 1", title, va);
  if (!found) return std::move(found).error();
  std::int64_t survivor = 0;
  if (*found) {
    survivor = **found;
  } else {
    survivor = canonical->id;
    if (auto s = refile_under_various_artists(db, survivor, va, now); !s) return s;
  }

  for (const AlbumRow* m : members) {
    if (m->id == survivor) continue;
    if (auto s = without_value(db.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 "
                                "WHERE album_id = ?1 AND COALESCE(user_edited, 0) = 0",
                                m->id, survivor, now));
        !s) {
      return s;
    }
    if (auto s = merge_album_artwork(db, m->id, survivor); !s) return s;
    if (auto s = without_value(db.execute("DELETE FROM album_artists WHERE album_id = ?1", m->id)); !s) return s;
    auto deleted = db.execute(
        "DELETE FROM albums WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id = ?1)",
        m->id);
    if (!deleted) return std::move(deleted).error();
    if (*deleted > 0) {
      if (auto purged = enrichment_queue::purge_pending_enrichment_for_album(db, m->id); !purged) {
        return std::move(purged).error();
      }
    }
  }
  if (auto s = recount_and_rekey_survivor(db, survivor, now); !s) return s;
  return enrichment_queue::enqueue_survivor_album_enrichment(db, survivor, now);
}

}  // namespace

std::int64_t UnionFind::find(std::int64_t id) {
  std::int64_t root = id;
  for (auto it = parent_.find(root); it != parent_.end() && it->second != root; it = parent_.find(root)) {
    root = it->second;
  }
  while (id != root) {
    auto it = parent_.find(id);
    const std::int64_t next = it->second;
    it->second = root;
    id = next;
  }
  return root;
}

void UnionFind::join(std::int64_t first, std::int64_t second) {
  const std::int64_t a = find(first);
  const std::int64_t b = find(second);
  if (a != b) parent_[b] = a;
}

Status file_folded_compilations(sqlite::Database& db, const std::vector<std::int64_t>& albums) {
  if (albums.empty()) return {};
  const std::string now = catalogue_now_text();
  auto va = upsert_artist(db, kVariousArtists, now);
  if (!va) return std::move(va).error();
  for (std::int64_t album : albums) {
    auto present = db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM albums WHERE id = ?1)", album);
    if (!present) return std::move(present).error();
    if (!*present) continue;
    if (auto s = refile_under_various_artists(db, album, *va, now); !s) return s;
    if (auto s = recount_and_rekey_survivor(db, album, now); !s) return s;
    if (auto s = enrichment_queue::enqueue_survivor_album_enrichment(db, album, now); !s) return s;
  }
  return {};
}

Result<std::uint32_t> merge_split_compilations(sqlite::Database& db) {
  auto rows = load_album_rows(db);
  if (!rows) return std::move(rows).error();
  if (rows->size() < 2) return 0u;

  std::map<std::int64_t, const AlbumRow*> by_id;
  std::map<std::string, std::vector<AlbumRow>> groups;
  for (const auto& row : *rows) {
    by_id[row.id] = &row;
    groups[identity::compilation_merge_cluster_key(row.title)].push_back(row);
  }

  auto named_various = [](const std::vector<AlbumRow>& members) {
    return std::any_of(members.begin(), members.end(),
                       [](const AlbumRow& m) { return is_various_artists(m.album_artist_name); });
  };
  // A scattered library leaves a family of two albums for every title its first fill could not
  // fold whole: their performers are then read once for all of them.
  std::size_t to_decide = 0;
  std::int64_t tracks = 0;
  for (const auto& row : *rows) tracks += row.track_count;
  for (const auto& [key, members] : groups) {
    if (members.size() >= 2 && !named_various(members) && has_two_album_artists(members)) ++to_decide;
  }
  std::optional<AlbumPerformers> performers;
  if (to_decide >= kFamiliesBeforeOnePass && static_cast<std::int64_t>(to_decide) * kTracksPerFamilyQuery >= tracks) {
    auto loaded = load_album_performers(db);
    if (!loaded) return std::move(loaded).error();
    performers = std::move(*loaded);
  }

  UnionFind families;
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    bool split = named_various(members);
    if (!split && performers) {
      split = group_is_split_compilation(*performers, members);
    } else if (!split) {
      auto decided = group_is_split_compilation(db, members);
      if (!decided) return std::move(decided).error();
      split = *decided;
    }
    if (!split) continue;
    for (std::size_t i = 1; i < members.size(); ++i) families.join(members.front().id, members[i].id);
  }

  std::map<std::int64_t, std::vector<const AlbumRow*>> components;
  for (const auto& row : *rows) components[families.find(row.id)].push_back(by_id[row.id]);

  const std::string now = catalogue_now_text();
  auto va = upsert_artist(db, kVariousArtists, now);
  if (!va) return std::move(va).error();

  // Clusters are merged kClustersPerCommit to a transaction: a scattered compilation of ten
  // albums is some fifty writes, and every commit rewrites the search indexes' segments, grows
  // the log and, past its soft limit, asks for a checkpoint. A cluster is still left whole or
  // untouched; one that is not merged yet is merged by the next scan.
  std::uint32_t merged = 0;
  std::optional<sqlite::Transaction> batch;
  std::size_t clusters_in_batch = 0;
  for (const auto& [root, members] : components) {
    if (members.size() < 2) continue;
    if (!batch && db.is_autocommit()) {
      auto begun = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
      if (!begun) return std::move(begun).error();
      batch.emplace(std::move(*begun));
    }
    if (auto s = merge_album_cluster(db, members, *va, now); !s) return std::move(s).error();
    ++merged;
    if (batch && ++clusters_in_batch == kClustersPerCommit) {
      auto committed = batch->commit();
      batch.reset();
      if (!committed) return std::move(committed).error();
      clusters_in_batch = 0;
    }
  }
  if (batch) {
    if (auto committed = batch->commit(); !committed) return std::move(committed).error();
  }

  auto orphans = enrichment_queue::purge_orphan_pending_enrichment_jobs(db);
  if (!orphans) return std::move(orphans).error();
  if (*orphans > 0) {
    tracing::emit(tracing::Level::Info, kCompilationsMergeLibraryTarget,
                  "[library] purged orphan pending enrichment jobs after compilation merge",
                  {{"orphans_purged", *orphans}});
  }
  return merged;
}

}  // namespace corvane::local::scanner::compilations
