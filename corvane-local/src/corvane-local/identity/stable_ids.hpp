#pragma once
// Stable ids of the albums, album artists and tracks the ingest writes: derived from identity
// fields (not row ids), so a rebuilt catalogue gives the same ids. Written only when the
// `stable_ids` table exists; existing rows are never changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::stable_ids {

std::string normalize_for_fingerprint(std::string_view text);
// First 16 lower-case hex digits of the SHA-1 of the text.
std::string fingerprint_hex(std::string_view text);
std::string fingerprint_artist(std::string_view artist_name);
// A DSD album is an album of its own beside a PCM one with the same tags (the identity key
// splits them), so its fingerprint names its media class; a PCM album's names none.
std::string fingerprint_album(std::string_view album_artist_name, std::string_view album_title,
                              std::optional<std::int64_t> year, bool is_dsd);
std::string fingerprint_track(std::string_view album_fingerprint,
                              std::optional<std::int64_t> disc_number,
                              std::optional<std::int64_t> track_number,
                              std::string_view track_title);
// "local:" + entity type + ":" + fingerprint; the inputs are not checked.
std::string make_stable_id(std::string_view entity_type, std::string_view fingerprint);
Result<bool> stable_ids_table_exists(sqlite::Database& db);
Status insert_stable_row(sqlite::Database& db, std::string_view entity_type, std::int64_t row_id,
                         std::string_view fingerprint, std::int64_t created_at);
std::int64_t stable_id_timestamp();

// What a persisted track's ids are made from: its album artist, album and own fields.
struct PersistedTrack {
  std::string_view album_artist_name;
  std::string_view album_title;
  std::optional<std::int64_t> year;
  bool album_is_dsd = false;
  std::int64_t album_id = 0;
  std::int64_t album_artist_id = 0;
  std::int64_t track_id = 0;
  std::optional<std::int64_t> disc_number;
  std::optional<std::int64_t> track_number;
  std::string_view track_title;
};

// The ids of the tracks one batch of the ingest persists, on one connection inside one
// transaction: whether the catalogue keeps the table is read once, and an album's or album
// artist's row the batch has offered already is not offered again (the table would ignore it:
// the row, or the one that kept it out, is still there). The album and album artist of the
// track before are remembered with their fingerprints: an album's tracks come one after another.
class PersistedTrackIds {
 public:
  Status insert(sqlite::Database& db, const PersistedTrack& track, std::int64_t created_at);

 private:
  Status insert_once(sqlite::Database& db, std::string_view entity_type, std::int64_t row_id,
                     const std::string& fingerprint, std::int64_t created_at);

  std::optional<bool> table_exists_;
  std::unordered_set<std::string> offered_;
  // The last album artist's name and album (artist, title, year, DSD), each with its fingerprint.
  std::optional<std::pair<std::string, std::string>> last_artist_;
  struct LastAlbum {
    std::string artist, title;
    std::optional<std::int64_t> year;
    bool is_dsd = false;
    std::string fingerprint;
  };
  std::optional<LastAlbum> last_album_;
};

// A batch of one track.
Status insert_for_persisted_track(sqlite::Database& db, std::string_view album_artist_name,
                                  std::string_view album_title, std::optional<std::int64_t> year,
                                  bool album_is_dsd, std::int64_t album_id, std::int64_t album_artist_id,
                                  std::int64_t track_id, std::optional<std::int64_t> disc_number,
                                  std::optional<std::int64_t> track_number,
                                  std::string_view track_title, std::int64_t created_at);

}  // namespace corvane::local::stable_ids
