#pragma once
// Catalogue rows looked up by id, for answers that name a few rows of a large catalogue.

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "corvane-local/catalog/model.hpp"

namespace corvane::local {

class LocalLibrary;

// The rows with these ids, in no particular order; ids without a row are left out. Albums
// carry their album artist's name as `list_albums` gives it.
Result<std::vector<model::LibraryFile>> files_with_ids(const LocalLibrary& engine,
                                                       const std::vector<std::int64_t>& ids);
Result<std::vector<model::AlbumSummary>> albums_with_ids(const LocalLibrary& engine,
                                                         const std::vector<std::int64_t>& ids);

}  // namespace corvane::local
