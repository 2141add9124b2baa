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
  auto change = local::album_wall_reads::read_change_stamp(db);
  if (!change) return std::nullopt;
  stamp.change_sequence = change->change_sequence;
  stamp.max_album_id = change->max_album_id;
  return stamp;
}

Result<Order> read_order(sqlite::Database& db) {
  ORDER_READS.fetch_add(1);
  auto read = local::album_wall_reads::read_canonical_album_ids(db);
  if (!read) return std::move(read).error();
  auto ids = std::make_shared<std::vector<std::int64_t>>(std::move(*read));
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
