#include "local_library/commands/album_wall_order.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "corvane-local/catalog/album_wall_reads.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands::album_wall_order {

namespace {

// Nothing when the catalogue cannot vouch for its own changes (no change log, a trigger
// missing, an in-memory or unnamed database): the order is then read every time.
std::optional<OrderStamp> read_stamp(sqlite::Database& db) {
  OrderStamp stamp;
  stamp.path = db.filename();
  if (stamp.path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(stamp.path.c_str(), &info) != 0) return std::nullopt;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  auto change = local::album_wall_reads::read_change_stamp(db);
  if (!change) return std::nullopt;
  stamp.change_sequence = change->change_sequence;
  stamp.max_album_id = change->max_album_id;
  return stamp;
}

Result<Order> read_order(KeptOrder& kept, sqlite::Database& db) {
  kept.reads.fetch_add(1);
  auto read = local::album_wall_reads::read_canonical_album_ids(db);
  if (!read) return std::move(read).error();
  auto ids = std::make_shared<std::vector<std::int64_t>>(std::move(*read));
  return Order(std::move(ids));
}

}  // namespace

Result<Order> canonical_album_order(KeptOrder& kept, sqlite::Database& db) {
  // The stamp is read before the order: a change between the two leaves a list that is newer
  // than its stamp, which the next read replaces; never an older list under a newer stamp.
  const std::optional<OrderStamp> stamp = read_stamp(db);
  if (stamp) {
    std::lock_guard lock(kept.mutex);
    if (kept.stamp == *stamp) return kept.order;
  }
  auto order = read_order(kept, db);
  if (!order) return order;
  if (stamp) {
    std::lock_guard lock(kept.mutex);
    kept.stamp = *stamp;
    kept.order = *order;
  }
  return order;
}

}  // namespace corvane::local_library::commands::album_wall_order
