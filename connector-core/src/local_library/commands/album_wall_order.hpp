#pragma once
// The album wall's order: the ids of the canonical albums (one per identity key, only albums
// with tracks), sorted by album artist sort name, album sort title and id. Working it out
// touches every album, so the list is kept between reads for as long as the catalogue's
// albums, artists and tracks stay unchanged.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands::album_wall_order {

using Order = std::shared_ptr<const std::vector<std::int64_t>>;

// Which catalogue, in which state. The file's identity and the highest album id tell a rebuilt
// catalogue from the one the list was read from (counting the albums cost a tenth of a page).
struct OrderStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t change_sequence = 0;
  std::int64_t max_album_id = 0;
  bool operator==(const OrderStamp&) const = default;
};

// The list one program keeps between reads, with the stamp it was read under.
struct KeptOrder {
  std::mutex mutex;  // guards stamp and order
  std::optional<OrderStamp> stamp;
  Order order;
  // How often the order was read from the catalogue (not taken from the kept list).
  std::atomic<std::uint64_t> reads{0};
};

// The canonical album ids in wall order, read on `db` or taken from `kept`.
Result<Order> canonical_album_order(KeptOrder& kept, sqlite::Database& db);

}  // namespace corvane::local_library::commands::album_wall_order
