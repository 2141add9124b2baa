#pragma once
// The album wall's order: the ids of the canonical albums (one per identity key, only albums
// with tracks), sorted by album artist sort name, album sort title and id. Working it out
// touches every album, so the list is kept between reads for as long as the catalogue's
// albums, artists and tracks stay unchanged.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands::album_wall_order {

using Order = std::shared_ptr<const std::vector<std::int64_t>>;

// The canonical album ids in wall order, read on `db` or taken from the kept list.
Result<Order> canonical_album_order(sqlite::Database& db);

// How often the order was read from the catalogue (not taken from the kept list).
std::uint64_t order_reads();

}  // namespace corvane::local_library::commands::album_wall_order
