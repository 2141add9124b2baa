#include "corvane-local/scanner/tags/staged.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "corvane-local/clock_text.hpp"
#include "common/json.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/scanner/tags/staged_compact.hpp"

namespace corvane::local::scanner::tags {
namespace {

using json = nlohmann::json;
using nlohmann::ordered_json;

template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(*value)) return nullptr;
  }
  return *value;
}

Error decode_error(std::string text) { return errors::invalid_job_type("staged tags decode: " + text); }

template <typename T>
Result<std::optional<T>> read_optional(const json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return decode_error(std::string("invalid type for `") + key + "`, expected a string");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!found->is_number()) return decode_error(std::string("invalid type for `") + key + "`, expected f64");
  } else {
    if (!found->is_number_integer()) return decode_error(std::string("invalid type for `") + key + "`, expected i64");
  }
  return std::optional<T>(found->get<T>());
}

Result<std::vector<std::string>> read_list(const json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end()) return decode_error(std::string("missing field `") + key + "`");
  if (!found->is_array()) return decode_error(std::string("invalid type for `") + key + "`, expected a sequence");
  std::vector<std::string> values;
  for (const auto& item : *found) {
    if (!item.is_string()) return decode_error(std::string("invalid type in `") + key + "`, expected a string");
    values.push_back(item.get<std::string>());
  }
  return values;
}

Result<bool> read_flag(const json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end()) return decode_error(std::string("missing field `") + key + "`");
  if (!found->is_boolean()) return decode_error(std::string("invalid type for `") + key + "`, expected a boolean");
  return found->get<bool>();
}

}  // namespace

Result<std::string> encode_staged_tags(const TrackTags& t) {
  try {
    ordered_json document = ordered_json::object();
    document["title"] = optional_value(t.title);
    document["album"] = optional_value(t.album);
    document["album_artist"] = optional_value(t.album_artist);
    document["artists"] = t.artists;
    document["composers"] = t.composers;
    document["genres"] = t.genres;
    document["is_compilation"] = t.is_compilation;
    document["track_number"] = optional_value(t.track_number);
    document["track_total"] = optional_value(t.track_total);
    document["disc_number"] = optional_value(t.disc_number);
    document["disc_total"] = optional_value(t.disc_total);
    document["year"] = optional_value(t.year);
    document["date"] = optional_value(t.date);
    document["original_date"] = optional_value(t.original_date);
    document["album_sort_title"] = optional_value(t.album_sort_title);
    document["musicbrainz_recording_id"] = optional_value(t.musicbrainz_recording_id);
    document["musicbrainz_release_id"] = optional_value(t.musicbrainz_release_id);
    document["musicbrainz_release_group_id"] = optional_value(t.musicbrainz_release_group_id);
    document["replaygain_track_gain"] = optional_value(t.replaygain_track_gain);
    document["replaygain_track_peak"] = optional_value(t.replaygain_track_peak);
    document["replaygain_album_gain"] = optional_value(t.replaygain_album_gain);
    document["replaygain_album_peak"] = optional_value(t.replaygain_album_peak);
    document["r128_track_gain"] = optional_value(t.r128_track_gain);
    document["duration_ms"] = optional_value(t.duration_ms);
    document["sample_rate"] = optional_value(t.sample_rate);
    document["bit_depth"] = optional_value(t.bit_depth);
    document["channels"] = optional_value(t.channels);
    document["codec"] = optional_value(t.codec);
    document["container"] = optional_value(t.container);
    document["is_dsd"] = t.is_dsd;
    document["dsd_rate"] = optional_value(t.dsd_rate);
    document["album_artist_is_synthetic"] = t.album_artist_is_synthetic;
    // Texts from files are valid UTF-8 by construction; anything else is replaced, never thrown.
    return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& failure) {
    return errors::invalid_job_type(std::string("staged tags encode: ") + failure.what());
  }
}

Result<TrackTags> decode_staged_tags(std::string_view json_text) {
  if (auto compact = decode_compact_staged_tags(json_text)) return std::move(*compact);
  return decode_staged_tags_generally(json_text);
}

Result<TrackTags> decode_staged_tags_generally(std::string_view json_text) {
  auto parsed = corvane::json::parse_strict(json_text);
  if (!parsed) return decode_error(parsed.error().message);
  const nlohmann::json& d = *parsed;
  if (!d.is_object()) return decode_error("invalid type, expected struct StagedTrackTags");
  TrackTags t;
#define CORVANE_READ(field, type)                                     \
  {                                                                   \
    auto value = read_optional<type>(d, #field);                      \
    if (!value) return std::move(value).error();                      \
    t.field = std::move(*value);                                      \
  }
  CORVANE_READ(title, std::string)
  CORVANE_READ(album, std::string)
  CORVANE_READ(album_artist, std::string)
  CORVANE_READ(track_number, std::int64_t)
  CORVANE_READ(track_total, std::int64_t)
  CORVANE_READ(disc_number, std::int64_t)
  CORVANE_READ(disc_total, std::int64_t)
  CORVANE_READ(year, std::int64_t)
  CORVANE_READ(date, std::string)
  CORVANE_READ(original_date, std::string)
  CORVANE_READ(album_sort_title, std::string)
  CORVANE_READ(musicbrainz_recording_id, std::string)
  CORVANE_READ(musicbrainz_release_id, std::string)
  CORVANE_READ(musicbrainz_release_group_id, std::string)
  CORVANE_READ(replaygain_track_gain, double)
  CORVANE_READ(replaygain_track_peak, double)
  CORVANE_READ(replaygain_album_gain, double)
  CORVANE_READ(replaygain_album_peak, double)
  CORVANE_READ(r128_track_gain, double)
  CORVANE_READ(duration_ms, std::int64_t)
  CORVANE_READ(sample_rate, std::int64_t)
  CORVANE_READ(bit_depth, std::int64_t)
  CORVANE_READ(channels, std::int64_t)
  CORVANE_READ(codec, std::string)
  CORVANE_READ(container, std::string)
  CORVANE_READ(dsd_rate, std::int64_t)
#undef CORVANE_READ
  for (auto [field, key] : {std::pair{&t.artists, "artists"}, {&t.composers, "composers"}, {&t.genres, "genres"}}) {
    auto list = read_list(d, key);
    if (!list) return std::move(list).error();
    *field = std::move(*list);
  }
  for (auto [field, key] : {std::pair{&t.is_compilation, "is_compilation"}, {&t.is_dsd, "is_dsd"},
                            {&t.album_artist_is_synthetic, "album_artist_is_synthetic"}}) {
    auto flag = read_flag(d, key);
    if (!flag) return std::move(flag).error();
    *field = *flag;
  }
  return t;
}

Status stage_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                 TrackTags tags) {
  auto encoded = encode_staged_tags(tags);
  if (!encoded) return std::move(encoded).error();
  return stage_encoded_tags_in_transaction(db, file_id, folder_id, *encoded);
}

Status stage_encoded_tags_in_transaction(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                         std::string_view tags_json) {
  auto written = db.execute(
      "INSERT INTO staged_tags(file_id, folder_id, tags_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(file_id) DO UPDATE SET "
      "folder_id = excluded.folder_id, "
      "tags_json = excluded.tags_json, "
      "created_at = excluded.created_at",
      file_id, folder_id, tags_json, catalogue_now_text());
  if (!written) return std::move(written).error();
  return {};
}

Status stage_decoded_tags_on_connection(sqlite::Database& db, std::int64_t file_id, std::int64_t folder_id,
                                        TrackTags tags) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionKind::Deferred);
  if (!transaction) return std::move(transaction).error();
  if (auto staged = stage_tags_in_transaction(db, file_id, folder_id, std::move(tags)); !staged) {
    (void)transaction->rollback();
    return staged;
  }
  return transaction->commit();
}

}  // namespace corvane::local::scanner::tags
