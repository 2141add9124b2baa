#pragma once
// Which tracks form one album: the album identity key stored in `albums.identity_key`, the
// title normal form every title comparison uses, folder tokens with disc folders lifted to the
// album folder, and the display year. Pure functions, or reads on the caller's connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::identity {

// The separator between the five parts of an identity key.
inline constexpr std::string_view kKeySeparator = "\x1f";
// The fourth part of an identity key: the album's media class.
inline constexpr std::string_view kDsdMediaClass = "dsd";
inline constexpr std::string_view kPcmMediaClass = "pcm";

// NFKC, full lower-casing, white-space runs collapsed, one leading "the " removed.
std::string normalize_album_title(std::string_view title);
// "Night Songs (Disc 2)" gives ("Night Songs", 2); disc numbers below 2 give nothing.
std::optional<std::pair<std::string, std::int64_t>> parse_disc_album_suffix(std::string_view title);
// "CD1", "cd 2", "[Disc 03]", "(Disk-1)"; not "Disc", "Discography" or "disc one".
bool is_disc_media_folder(std::string_view name);
// `lower_name` starts with `stem`, then separators, then an ASCII digit.
bool disc_media_stem_has_number(std::string_view lower_name, std::string_view stem);
bool last_path_component_is_audio_file(std::string_view path);
std::string coerce_file_shaped_folder_token(std::string_view token);
std::string lift_disc_folder_token(std::string_view token);
// The folder token of the album directory holding the file at `path`.
std::string album_folder_identity_token(std::string_view path);
Result<std::string> load_album_folder_token(sqlite::Database& db, std::int64_t album_id);
// True when a present track of the album is DSD.
Result<bool> album_media_class_from_tracks(sqlite::Database& db, std::int64_t album_id);

std::string canonical_album_identity_key(std::string_view title,
                                         std::optional<std::int64_t> album_artist_id,
                                         std::optional<std::int64_t> disc_number, bool is_dsd,
                                         std::string_view folder_token);
// The parts of an identity key that depend on the title, disc number and folder token alone
// (the costly ones: title normal form and folder rules), worked out once for the keys an album's
// files give with any artist.
struct AlbumKeyParts {
  std::string title;
  std::int64_t disc = 1;
  std::string folder;
};
AlbumKeyParts album_identity_key_parts(std::string_view title, std::optional<std::int64_t> disc_number,
                                       std::string_view folder_token);
// Equal to `canonical_album_identity_key` of the arguments the parts were worked out from.
std::string album_identity_key_from_parts(const AlbumKeyParts& parts, std::optional<std::int64_t> album_artist_id,
                                          bool is_dsd);
// True when the key's media class is DSD; false for PCM and for keys of another shape.
bool identity_key_is_dsd(std::string_view key);
Result<std::string> album_identity_key_for_album(sqlite::Database& db, std::int64_t album_id,
                                                 std::string_view title,
                                                 std::optional<std::int64_t> album_artist_id,
                                                 std::optional<std::int64_t> disc_number,
                                                 bool is_dsd);

// The first four ASCII digits of the text, wherever they stand.
std::optional<std::int64_t> year_token_from_date_string(std::string_view text);
std::string release_date_identity_token(const std::optional<std::string>& date,
                                        const std::optional<std::string>& release_date,
                                        bool use_fallback, std::int64_t fallback_year);
// The years of an album's present tracks: each track's year, or, without one, the year its
// original date gives; years of 0 and below are not counted.
class TrackYearTally {
 public:
  void add(std::optional<std::int64_t> year, std::optional<std::string_view> original_date);
  // The most common year; of years counted equally often, the latest.
  std::optional<std::int64_t> most_common() const;

 private:
  std::vector<std::int64_t> years_;
};
Result<std::optional<std::int64_t>> most_common_track_year(sqlite::Database& db,
                                                           std::int64_t album_id);
// The year an album shows: the one its date (or else its release date) gives when above 0,
// else its tracks' most common year.
std::optional<std::int64_t> album_display_year(const std::optional<std::string>& date,
                                               const std::optional<std::string>& release_date,
                                               std::optional<std::int64_t> track_year);
Status apply_album_display_year(sqlite::Database& db, std::int64_t album_id, std::string_view now);
// Sets album ?1's year to ?2 and its time to ?3, unless ?2 is already its year.
inline constexpr std::string_view kAlbumDisplayYearUpdateSql =
    "UPDATE albums SET year = ?2, updated_at = ?3 WHERE id = ?1 AND year IS NOT ?2";

// Title with disc and volume suffixes cut, in title normal form.
std::string compilation_merge_cluster_key(std::string_view title);
bool identity_key_has_windows_full_path_folder_token(std::string_view key);
Result<bool> library_has_windows_full_path_folder_tokens(sqlite::Database& db);

}  // namespace corvane::local::identity
