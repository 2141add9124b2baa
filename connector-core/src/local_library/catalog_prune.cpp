#include "local_library/catalog_prune.hpp"

#include <string>

#include "local_library/commands/library_reads.hpp"

namespace corvane::local_library::commands {
namespace {

// Runs `body` in one deferred transaction; any failure rolls it back.
template <class Body>
Result<std::int64_t> in_transaction(sqlite::Database& db, std::string_view what, Body body) {
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return Error("prune orphan " + std::string(what) + " tx begin failed: " + transaction.error().message);
  auto removed = body();
  if (!removed) {
    (void)transaction->rollback();
    return removed;
  }
  if (auto committed = transaction->commit(); !committed) {
    return Error("prune orphan " + std::string(what) + " tx commit failed: " + committed.error().message);
  }
  return removed;
}

}  // namespace

Result<std::int64_t> prune_orphan_albums(sqlite::Database& db) {
  return in_transaction(db, "albums", [&]() -> Result<std::int64_t> {
    if (auto ids = db.execute(
            "DELETE FROM stable_ids WHERE entity_type = 'album' AND row_id IN (SELECT id FROM albums WHERE id NOT IN "
            "(SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL))");
        !ids) {
      return Error("prune orphan album stable_ids failed: " + ids.error().message);
    }
    auto removed = db.execute(
        "DELETE FROM albums WHERE id NOT IN (SELECT DISTINCT album_id FROM tracks WHERE album_id IS NOT NULL)");
    if (!removed) return Error("prune orphan albums failed: " + removed.error().message);
    return *removed;
  });
}

Result<std::int64_t> prune_orphan_artists(sqlite::Database& db) {
  std::string orphans =
      "SELECT id FROM artists WHERE id NOT IN (SELECT DISTINCT album_artist_id FROM albums WHERE album_artist_id IS "
      "NOT NULL)";
  if (table_exists(db, "track_artists")) {
    orphans += " AND id NOT IN (SELECT DISTINCT artist_id FROM track_artists WHERE artist_id IS NOT NULL)";
  }
  return in_transaction(db, "artists", [&]() -> Result<std::int64_t> {
    if (auto ids = db.execute("DELETE FROM stable_ids WHERE entity_type = 'artist' AND row_id IN (" + orphans + ")");
        !ids) {
      return Error("prune orphan artist stable_ids failed: " + ids.error().message);
    }
    auto removed = db.execute("DELETE FROM artists WHERE id IN (" + orphans + ")");
    if (!removed) return Error("prune orphan artists failed: " + removed.error().message);
    return *removed;
  });
}

}  // namespace corvane::local_library::commands
