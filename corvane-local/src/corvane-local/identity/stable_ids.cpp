#include "corvane-local/identity/stable_ids.hpp"

#include "common/hash.hpp"
#include "common/time.hpp"
#include "corvane-local/identity/identity.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::stable_ids {

std::string normalize_for_fingerprint(std::string_view text) {
  return identity::normalize_album_title(text);
}

std::string fingerprint_hex(std::string_view text) {
  const auto digest = hash::sha1(text);
  return hash::to_hex(digest).substr(0, 16);
}

std::string fingerprint_artist(std::string_view artist_name) {
  return fingerprint_hex(normalize_for_fingerprint(artist_name));
}

std::string fingerprint_album(std::string_view album_artist_name, std::string_view album_title,
                              std::optional<std::int64_t> year, bool is_dsd) {
  std::string text = normalize_for_fingerprint(album_artist_name);
  text += identity::kKeySeparator;
  text += normalize_for_fingerprint(album_title);
  text += identity::kKeySeparator;
  if (year) text += std::to_string(*year);
  if (is_dsd) {
    text += identity::kKeySeparator;
    text += identity::kDsdMediaClass;
  }
  return fingerprint_hex(text);
}

std::string fingerprint_track(std::string_view album_fingerprint,
                              std::optional<std::int64_t> disc_number,
                              std::optional<std::int64_t> track_number,
                              std::string_view track_title) {
  std::string text(album_fingerprint);
  text += identity::kKeySeparator;
  text += std::to_string(disc_number.value_or(0));
  text += identity::kKeySeparator;
  text += std::to_string(track_number.value_or(0));
  text += identity::kKeySeparator;
  text += normalize_for_fingerprint(track_title);
  return fingerprint_hex(text);
}

std::string make_stable_id(std::string_view entity_type, std::string_view fingerprint) {
  std::string id = "local:";
  id += entity_type;
  id += ':';
  id += fingerprint;
  return id;
}

Result<bool> stable_ids_table_exists(sqlite::Database& db) {
  return db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'stable_ids')");
}

Status insert_stable_row(sqlite::Database& db, std::string_view entity_type, std::int64_t row_id,
                         std::string_view fingerprint, std::int64_t created_at) {
  const std::string stable_id = make_stable_id(entity_type, fingerprint);
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      stable_id, entity_type, row_id, fingerprint, created_at);
  if (!inserted) return std::move(inserted).error();
  return {};
}

std::int64_t stable_id_timestamp() { return time::unix_seconds(std::chrono::system_clock::now()); }

Status PersistedTrackIds::insert_once(sqlite::Database& db, std::string_view entity_type, std::int64_t row_id,
                                      const std::string& fingerprint, std::int64_t created_at) {
  std::string offered(entity_type);
  offered += ':';
  offered += std::to_string(row_id);
  offered += ':';
  offered += fingerprint;
  if (!offered_.insert(std::move(offered)).second) return {};
  return insert_stable_row(db, entity_type, row_id, fingerprint, created_at);
}

Status PersistedTrackIds::insert(sqlite::Database& db, const PersistedTrack& track, std::int64_t created_at) {
  if (!table_exists_) {
    auto exists = stable_ids_table_exists(db);
    if (!exists) return std::move(exists).error();
    table_exists_ = *exists;
  }
  if (!*table_exists_) return {};
  if (!last_artist_ || last_artist_->first != track.album_artist_name) {
    last_artist_.emplace(std::string(track.album_artist_name), fingerprint_artist(track.album_artist_name));
  }
  if (auto written = insert_once(db, "artist", track.album_artist_id, last_artist_->second, created_at); !written) {
    return written;
  }
  if (!last_album_ || last_album_->artist != track.album_artist_name || last_album_->title != track.album_title ||
      last_album_->year != track.year || last_album_->is_dsd != track.album_is_dsd) {
    last_album_ = LastAlbum{std::string(track.album_artist_name), std::string(track.album_title), track.year,
                            track.album_is_dsd,
                            fingerprint_album(track.album_artist_name, track.album_title, track.year,
                                              track.album_is_dsd)};
  }
  const std::string& album = last_album_->fingerprint;
  if (auto written = insert_once(db, "album", track.album_id, album, created_at); !written) return written;
  const std::string fingerprint =
      fingerprint_track(album, track.disc_number, track.track_number, track.track_title);
  return insert_stable_row(db, "track", track.track_id, fingerprint, created_at);
}

Status insert_for_persisted_track(sqlite::Database& db, std::string_view album_artist_name,
                                  std::string_view album_title, std::optional<std::int64_t> year,
                                  bool album_is_dsd, std::int64_t album_id, std::int64_t album_artist_id,
                                  std::int64_t track_id, std::optional<std::int64_t> disc_number,
                                  std::optional<std::int64_t> track_number,
                                  std::string_view track_title, std::int64_t created_at) {
  return PersistedTrackIds().insert(db,
                                    {album_artist_name, album_title, year, album_is_dsd, album_id,
                                     album_artist_id, track_id, disc_number, track_number, track_title},
                                    created_at);
}

}  // namespace corvane::local::stable_ids
