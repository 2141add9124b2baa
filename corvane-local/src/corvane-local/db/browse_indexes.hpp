#pragma once
// Indexes that only browsing reads, left out while a first scan fills an empty catalogue.
//
// Materialisation files one track into each of hundreds of albums per batch; in a library whose
// albums are spread across its folders those albums lie all over the title-keyed indexes, so
// every batch rewrote a page of each of them per album. The listing indexes (an artist's albums
// by title, an album's tracks in order, the album wall's summary, the recent and format filters)
// cost every new row an entry more. None of these is read by the materialising queries (they
// find albums by identity key, by title and artist, and by folded title, and count an album's
// tracks, through indexes of their own), so a first fill leaves them out and builds each once at
// its end, in one sorted pass. Every open builds whatever is missing, so a fill that was killed
// leaves the catalogue whole at the next start.

#include <cstdint>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::db::browse_indexes {

// Drops the browse indexes when the catalogue has no track yet, or only the `own_tracks` tracks a
// first fill already wrote before its tag reads ended; true when it did.
Result<bool> drop_for_first_fill(sqlite::Database& db, std::int64_t own_tracks = 0);

// Creates every browse index that is missing, with the definition its migration gave it.
Status restore(sqlite::Database& db);

}  // namespace corvane::local::db::browse_indexes
