#pragma once
// Removing catalogue rows nothing refers to any more: albums without tracks and artists that no
// album, track or track-artist row names, each with its stable ids, each in one transaction.

#include <cstdint>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library::commands {

Result<std::int64_t> prune_orphan_albums(sqlite::Database& db);
Result<std::int64_t> prune_orphan_artists(sqlite::Database& db);

}  // namespace corvane::local_library::commands
