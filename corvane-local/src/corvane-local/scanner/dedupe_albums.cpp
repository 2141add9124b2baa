// Albums of one identity key, and albums that mix PCM and DSD tracks.
#include <limits>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/library.hpp"
#include "corvane-local/scanner/dedupe.hpp"
#include "corvane-local/identity/stable_ids.hpp"

namespace corvane::local::scanner::dedupe {
namespace {

constexpr std::string_view kDedupeAlbumsLibraryTarget = "corvane_local::library";

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

std::int64_t saturating_times_ten(std::int64_t n) {
  if (n > std::numeric_limits<std::int64_t>::max() / 10) return std::numeric_limits<std::int64_t>::max();
  if (n < std::numeric_limits<std::int64_t>::min() / 10) return std::numeric_limits<std::int64_t>::min();
  return n * 10;
}

// The first character of the text is a capital: A to Z, or a letter beyond ASCII that has a
// distinct lower-case form.
bool starts_with_upper_case(std::string_view title) {
  if (title.empty()) return false;
  const auto first = static_cast<unsigned char>(title.front());
  if (first < 0x80) return first >= 'A' && first <= 'Z';
  std::size_t length = (first >= 0xF0) ? 4 : (first >= 0xE0) ? 3 : (first >= 0xC0) ? 2 : 1;
  if (length > title.size()) return false;
  const std::string_view character = title.substr(0, length);
  return icu::to_lower(character) != character;
}

Result<bool> stable_ids_table_present(sqlite::Database& db) {
  return stable_ids::stable_ids_table_exists(db);
}

}  // namespace

Result<std::int64_t> album_score(sqlite::Database& db, std::int64_t album_id) {
  auto statement = db.prepare(
      "SELECT COALESCE(track_count, 0), artwork_id, cover_art_url, COALESCE(title, '') "
      "FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  std::int64_t score = saturating_times_ten(statement->get<std::int64_t>(0));
  if (!statement->is_null(1)) score = saturating_add(score, 5);
  if (!statement->is_null(2) &&
      !icu::trim_white_space(statement->get<std::string>(2)).empty()) {
    score = saturating_add(score, 2);
  }
  if (starts_with_upper_case(statement->get<std::string>(3))) score = saturating_add(score, 1);
  return score;
}

Status merge_album_into_keeper(sqlite::Database& db, std::int64_t album_id, std::int64_t keeper_id,
                               std::string_view now) {
  if (auto s = without_value(db.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 "
                              "WHERE album_id = ?1 AND COALESCE(user_edited, 0) = 0",
                              album_id, keeper_id, now));
      !s) {
    return s;
  }
  // The keeper is credited to its own album artist only: the folded album's link would name an
  // artist the keeper's album artist does not, long after its tracks moved over.
  if (auto s = without_value(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                              "SELECT id, album_artist_id, 'primary' FROM albums "
                              "WHERE id = ?1 AND album_artist_id IS NOT NULL",
                              keeper_id));
      !s) {
    return s;
  }
  auto keeper_artwork = db.query_optional<std::optional<std::int64_t>>(
      "SELECT artwork_id FROM albums WHERE id = ?1", keeper_id);
  if (!keeper_artwork) return std::move(keeper_artwork).error();
  if (*keeper_artwork && **keeper_artwork) return {};

  auto statement =
      db.prepare("SELECT artwork_id, cover_art_thumb_hash, cover_art_url FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  auto cover = statement->read_all<std::optional<std::int64_t>, std::optional<std::string>,
                                   std::optional<std::string>>();
  if (!cover) return std::move(cover).error();
  const auto [artwork, thumb, url] = std::move(*cover);
  statement = sqlite::Statement();
  if (!artwork && !thumb && !url) return {};
  return without_value(db.execute(
      "UPDATE albums SET artwork_id = COALESCE(artwork_id, ?2), "
      "cover_art_thumb_hash = COALESCE(cover_art_thumb_hash, ?3), "
      "cover_art_url = COALESCE(cover_art_url, ?4), updated_at = ?5 WHERE id = ?1",
      keeper_id, artwork, thumb, url, now));
}

Result<std::vector<std::int64_t>> find_mixed_media_album_ids(sqlite::Database& db) {
  // Most libraries hold no DSD track at all: one pass over the tracks tells, where the search
  // below looks at every track of an album for each of its PCM tracks.
  auto any_dsd = db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM tracks WHERE album_id IS NOT NULL AND status = 'present' "
      "AND COALESCE(is_dsd, 0) = 1)");
  if (!any_dsd) return std::move(any_dsd).error();
  if (!*any_dsd) return std::vector<std::int64_t>();
  auto statement = db.prepare(
      "SELECT DISTINCT t.album_id FROM tracks t WHERE t.album_id IS NOT NULL "
      "AND t.status = 'present' AND COALESCE(t.is_dsd, 0) = 0 AND EXISTS ("
      "SELECT 1 FROM tracks d WHERE d.album_id = t.album_id AND d.status = 'present' "
      "AND COALESCE(d.is_dsd, 0) = 1)");
  if (!statement) return std::move(statement).error();
  std::vector<std::int64_t> ids;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return ids;
    ids.push_back(statement->get<std::int64_t>(0));
  }
}

Result<bool> split_mixed_media_album(sqlite::Database& db, std::int64_t album_id,
                                     std::string_view now) {
  MixedMediaAlbumRow row;
  {
    auto statement = db.prepare(
        "SELECT id, title, album_artist_id, artwork_id, cover_art_thumb_hash FROM albums "
        "WHERE id = ?1");
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return false;
    if (auto read = statement->read_all(row.id, row.title, row.album_artist_id, row.artwork_id,
                                        row.cover_art_thumb_hash);
        !read) {
      return std::move(read).error();
    }
  }
  auto disc = db.query_one<std::optional<std::int64_t>>(
      "SELECT MAX(disc_number) FROM tracks WHERE album_id = ?1 AND status = 'present' "
      "AND COALESCE(is_dsd, 0) = 1",
      album_id);
  if (!disc) return std::move(disc).error();
  auto token = identity::load_album_folder_token(db, album_id);
  if (!token) return std::move(token).error();
  const std::string key =
      identity::canonical_album_identity_key(row.title, row.album_artist_id, *disc, true, *token);

  auto existing = db.query_optional<std::int64_t>(
      "SELECT id FROM albums WHERE identity_key = ?1 LIMIT 1", key);
  if (!existing) return std::move(existing).error();
  std::int64_t target = 0;
  if (*existing) {
    target = **existing;
  } else {
    auto inserted = db.execute(
        "INSERT INTO albums(title, sort_title, album_artist_id, artwork_id, cover_art_thumb_hash, "
        "identity_key, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        row.title, row.album_artist_id, row.artwork_id, row.cover_art_thumb_hash, key, now);
    if (!inserted) return std::move(inserted).error();
    target = db.last_insert_rowid();
    if (row.album_artist_id) {
      if (auto s = without_value(db.execute("INSERT OR IGNORE INTO album_artists(album_id, artist_id, role) "
                                  "VALUES (?1, ?2, 'primary')",
                                  target, *row.album_artist_id));
          !s) {
        return std::move(s).error();
      }
    }
  }
  if (target == album_id) return false;
  if (auto s = without_value(db.execute("UPDATE tracks SET album_id = ?2, updated_at = ?3 WHERE album_id = ?1 "
                              "AND status = 'present' AND COALESCE(is_dsd, 0) = 1 "
                              "AND COALESCE(user_edited, 0) = 0",
                              album_id, target, now));
      !s) {
    return std::move(s).error();
  }
  if (auto s = recompute_album_track_count_direct(db, album_id, now); !s) return std::move(s).error();
  if (auto s = recompute_album_track_count_direct(db, target, now); !s) return std::move(s).error();
  return true;
}

Result<std::optional<std::string>> stable_id_for_album_row(sqlite::Database& db,
                                                           std::int64_t album_id) {
  auto present = stable_ids_table_present(db);
  if (!present) return std::move(present).error();
  if (!*present) return std::optional<std::string>();
  return db.query_optional<std::string>(
      "SELECT stable_id FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", album_id);
}

Status delete_album_stable_id(sqlite::Database& db, std::int64_t album_id) {
  auto present = stable_ids_table_present(db);
  if (!present) return std::move(present).error();
  if (!*present) return {};
  return without_value(db.execute("DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id = ?1", album_id));
}

Result<std::int64_t> count_present_tracks(sqlite::Database& db) {
  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM tracks WHERE status = 'present'");
}

Result<AlbumDedupeRepairReport> repair_duplicate_albums(const LocalLibrary& library) {
  const std::string now = catalogue_now_text();
  AlbumDedupeRepairReport report;
  if (auto dropped = library.with_write_connection(drop_album_identity_unique_index); !dropped) {
    return std::move(dropped).error();
  }
  Result<std::vector<std::int64_t>> mixed = [&] {
    auto reader = library.read_connection();
    return find_mixed_media_album_ids(*reader);
  }();
  if (!mixed) return std::move(mixed).error();
  std::uint32_t split = 0;
  for (std::int64_t album_id : *mixed) {
    auto moved = library.with_write_connection(
        [&](sqlite::Database& db) { return split_mixed_media_album(db, album_id, now); });
    if (!moved) return std::move(moved).error();
    if (*moved) ++split;
  }
  if (split > 0) {
    tracing::emit(tracing::Level::Info, kDedupeAlbumsLibraryTarget,
                  "[library] split mixed pcm/dsd albums n=" + std::to_string(split));
  }

  Result<std::vector<AlbumIdentityBackfillRow>> rows = [&] {
    auto reader = library.read_connection();
    return query_album_identity_backfill_rows(*reader);
  }();
  if (!rows) return std::move(rows).error();
  auto rekeyed = rekey_rows_in_batches(library, *rows, now, {});
  if (!rekeyed) return std::move(rekeyed).error();
  report.rows_rekeyed = *rekeyed;

  auto merged = library.with_write_connection(
      [&](sqlite::Database& db) { return merge_duplicate_identity_groups(db, now); });
  if (!merged) return std::move(merged).error();
  report.albums_merged = merged->albums_merged;
  report.stable_id_repoints = std::move(merged->stable_id_repoints);
  if (report.rows_rekeyed > 0 || report.albums_merged > 0) {
    tracing::emit(tracing::Level::Info, kDedupeAlbumsLibraryTarget,
                  "[dedupe] re-keyed " + std::to_string(report.rows_rekeyed) +
                      " album row(s), merged " + std::to_string(report.albums_merged) +
                      " same-key album row(s)");
  }
  return report;
}

}  // namespace corvane::local::scanner::dedupe
