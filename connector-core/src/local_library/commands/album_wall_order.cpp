#include "local_library/commands/album_wall_order.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands::album_wall_order {

// Each test is an index probe, so the order never groups the whole track table.
const std::string_view kCanonicalAlbumCondition =
    "COALESCE(a.track_count, 0) > 0 AND EXISTS (SELECT 1 FROM tracks t WHERE t.album_id = a.id)\n"
    "AND (a.identity_key IS NULL OR TRIM(a.identity_key) = '' OR NOT EXISTS (\n"
    "SELECT 1 FROM albums b WHERE b.identity_key = a.identity_key AND b.id < a.id AND COALESCE(b.track_count, 0) > 0\n"
    "AND EXISTS (SELECT 1 FROM tracks tb WHERE tb.album_id = b.id)))";

namespace {

// Every insert, update and delete on albums, artists and tracks adds a row to catalog_changes
// through these triggers, which moves its AUTOINCREMENT sequence up (it never goes down). While
// all of them exist, an unchanged sequence means an unchanged order. The names are compared one
// by one: an IN list would build a temporary table on every page.
constexpr std::string_view kStampSql =
    "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'catalog_changes'),\n"
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND ("
    "name = 'trg_local_albums_insert' OR name = 'trg_local_albums_update' OR name = 'trg_local_albums_delete' OR "
    "name = 'trg_local_artists_insert' OR name = 'trg_local_artists_update' OR name = 'trg_local_artists_delete' OR "
    "name = 'trg_local_tracks_insert' OR name = 'trg_local_tracks_update' OR name = 'trg_local_tracks_delete')),\n"
    "(SELECT MAX(id) FROM albums)";
constexpr std::int64_t kChangeTriggers = 9;

// Which catalogue, in which state. The file's identity and the highest album id tell a rebuilt
// catalogue from the one the list was read from (counting the albums cost a tenth of a page).
struct Stamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t change_sequence = 0;
  std::int64_t max_album_id = 0;
  bool operator==(const Stamp&) const = default;
};

struct Kept {
  Stamp stamp;
  Order order;
};

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<Kept>& kept() {  // guarded by kept_mutex()
  static std::optional<Kept> value;
  return value;
}
std::atomic<std::uint64_t> ORDER_READS{0};

// Nothing when the catalogue cannot vouch for its own changes (no change log, a trigger
// missing, an in-memory or unnamed database): the order is then read every time.
std::optional<Stamp> read_stamp(sqlite::Database& db) {
  Stamp stamp;
  stamp.path = db.filename();
  if (stamp.path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(stamp.path.c_str(), &info) != 0) return std::nullopt;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  auto statement = db.prepare(kStampSql);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto triggers = statement->read<std::int64_t>(1);
  if (!triggers || *triggers != kChangeTriggers || statement->is_null(0)) return std::nullopt;
  auto sequence = statement->read<std::int64_t>(0);
  auto max_id = statement->is_null(2) ? Result<std::int64_t>(std::int64_t{0}) : statement->read<std::int64_t>(2);
  if (!sequence || !max_id) return std::nullopt;
  stamp.change_sequence = *sequence;
  stamp.max_album_id = *max_id;
  return stamp;
}

Result<Order> read_order(sqlite::Database& db) {
  ORDER_READS.fetch_add(1);
  // The order ends with the album id, so that albums with equal sort keys keep one order across
  // pages and no album is skipped or repeated from one page to the next.
  static const std::string sql = fmt::format(
      "SELECT a.id FROM albums a LEFT JOIN artists ar ON ar.id = a.album_artist_id\n"
      "WHERE {}\n"
      "ORDER BY COALESCE(ar.sort_name, ''), a.sort_title, a.id",
      kCanonicalAlbumCondition);
  auto statement = db.prepare(sql);
  if (!statement) return std::move(statement).error();
  auto ids = std::make_shared<std::vector<std::int64_t>>();
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto id = statement->read<std::int64_t>(0);
    if (!id) return std::move(id).error();
    ids->push_back(*id);
  }
  return Order(std::move(ids));
}

}  // namespace

Result<Order> canonical_album_order(sqlite::Database& db) {
  // The stamp is read before the order: a change between the two leaves a list that is newer
  // than its stamp, which the next read replaces; never an older list under a newer stamp.
  const std::optional<Stamp> stamp = read_stamp(db);
  if (stamp) {
    std::lock_guard lock(kept_mutex());
    if (kept() && kept()->stamp == *stamp) return kept()->order;
  }
  auto order = read_order(db);
  if (!order) return order;
  if (stamp) {
    std::lock_guard lock(kept_mutex());
    kept() = Kept{*stamp, *order};
  }
  return order;
}

std::uint64_t order_reads() { return ORDER_READS.load(); }

}  // namespace corvane::local_library::commands::album_wall_order
