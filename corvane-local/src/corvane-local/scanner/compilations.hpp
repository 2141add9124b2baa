#pragma once
// The rules by which an album counts as a compilation and the album-artist name it is filed
// under; every compilation lands on the one artist named exactly "Various Artists".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::scanner::compilations {

inline constexpr std::string_view kVariousArtists = "Various Artists";
inline constexpr std::string_view kUnknownArtist = "Unknown Artist";

bool is_various_artists(std::string_view name);
bool is_truthy_compilation_flag(std::string_view value);
// Albums of this title already filed under two album artists, or with three performers.
Result<bool> title_indicates_compilation(sqlite::Database& db, std::string_view album_title);
// `title_indicates_compilation` of each title, all against the same catalogue, in two reads.
Result<std::vector<bool>> titles_indicate_compilation(sqlite::Database& db, const std::vector<std::string>& album_titles);
// The same, from each title's `compilation_title_variants` worked out beforehand.
Result<std::vector<bool>> title_variants_indicate_compilation(sqlite::Database& db,
                                                              const std::vector<const std::vector<std::string>*>& variants);
// The `lower(trim(title))` values of the albums `title_indicates_compilation` reads.
std::vector<std::string> compilation_title_variants(std::string_view album_title);
std::string resolve_album_artist_name(bool is_compilation,
                                      const std::optional<std::string>& album_artist,
                                      const std::vector<std::string>& track_artists);
std::string infer_dominant_performer_name(const std::vector<std::string>& track_artists);
// The artist's sort name: trimmed, one leading "The ", "A " or "An " removed.
std::string artist_sort_name(std::string_view name);
Result<std::int64_t> upsert_artist(sqlite::Database& db, std::string_view name,
                                   std::string_view now);
Result<std::optional<std::int64_t>> lookup_various_artists_id(sqlite::Database& db);

}  // namespace corvane::local::scanner::compilations
