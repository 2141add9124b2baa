#include "corvane-local/db/browse_indexes.hpp"

#include <string>
#include <string_view>

namespace corvane::local::db::browse_indexes {
namespace {

struct BrowseIndex {
  std::string_view name;
  // Word for word as the migrations create it: the catalogue's schema text stays the same.
  std::string_view create_sql;
};

constexpr BrowseIndex kBrowseIndexes[] = {
    {"idx_tracks_title", "CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title)"},
    {"idx_tracks_sort_title", "CREATE INDEX IF NOT EXISTS idx_tracks_sort_title ON tracks(sort_title)"},
    {"idx_albums_title", "CREATE INDEX IF NOT EXISTS idx_albums_title ON albums(title)"},
    {"idx_albums_sort_title", "CREATE INDEX IF NOT EXISTS idx_albums_sort_title ON albums(sort_title)"},
    {"idx_albums_year_sort_title", "CREATE INDEX IF NOT EXISTS idx_albums_year_sort_title ON albums(year, sort_title)"},
    {"idx_tracks_created_at", "CREATE INDEX IF NOT EXISTS idx_tracks_created_at ON tracks(created_at)"},
    {"idx_tracks_sample_rate", "CREATE INDEX IF NOT EXISTS idx_tracks_sample_rate ON tracks(sample_rate)"},
    {"idx_tracks_codec", "CREATE INDEX IF NOT EXISTS idx_tracks_codec ON tracks(codec)"},
    {"idx_tracks_album_disc_track",
     "CREATE INDEX IF NOT EXISTS idx_tracks_album_disc_track ON tracks(album_id, disc_number, track_number, sort_title)"},
    {"idx_tracks_album_summary",
     "CREATE INDEX IF NOT EXISTS idx_tracks_album_summary "
     "ON tracks(album_id, id, file_id, duration_ms, bit_depth, sample_rate)"},
    {"idx_albums_created_at", "CREATE INDEX IF NOT EXISTS idx_albums_created_at ON albums(created_at)"},
    {"idx_albums_album_artist_sort_title",
     "CREATE INDEX IF NOT EXISTS idx_albums_album_artist_sort_title ON albums(album_artist_id, sort_title)"},
};

}  // namespace

Result<bool> drop_for_first_fill(sqlite::Database& db, std::int64_t own_tracks) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Immediate);
  if (!transaction) return std::move(transaction).error();
  auto empty = own_tracks == 0 ? db.query_one<bool>("SELECT NOT EXISTS(SELECT 1 FROM tracks)")
                               : db.query_one<bool>("SELECT (SELECT COUNT(*) FROM tracks) = ?1", own_tracks);
  if (!empty) return std::move(empty).error();
  if (!*empty) return false;
  for (const auto& index : kBrowseIndexes) {
    if (auto dropped = db.exec("DROP INDEX IF EXISTS " + std::string(index.name)); !dropped) {
      return std::move(dropped).error();
    }
  }
  if (auto committed = transaction->commit(); !committed) return std::move(committed).error();
  return true;
}

Status restore(sqlite::Database& db) {
  for (const auto& index : kBrowseIndexes) {
    if (auto created = db.exec(index.create_sql); !created) return created;
  }
  return {};
}

}  // namespace corvane::local::db::browse_indexes
