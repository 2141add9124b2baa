#pragma once
// Which configured library source an album comes from, decided at read time: the folder and
// file paths of the album's tracks matched against the sources' roots, the innermost root
// winning. Paths on this platform are case-sensitive and names are exact, so matching compares
// whole path components as they are.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::local_library::album_source_stamp {

inline constexpr std::size_t kIdsPerStatement = 500;

// The path without trailing "/"; the empty text for an empty path or one made only of "/".
std::string membership_key(std::string_view path);

using MembershipMap = std::map<std::int64_t, std::vector<std::string>>;
Result<MembershipMap> catalog_membership_paths_for_albums(sqlite::Database& db, const std::vector<std::int64_t>& album_ids);

std::optional<std::string> source_id_for_catalog_paths(const std::vector<std::string>& paths,
                                                       const std::vector<sources::LibrarySource>& sources);

}  // namespace corvane::local_library::album_source_stamp
