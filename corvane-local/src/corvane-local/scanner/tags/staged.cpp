#include "corvane-local/scanner/tags/staged.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "corvane-local/clock_text.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/scanner/tags/staged_compact.hpp"

namespace corvane::local::scanner::tags {
namespace {

using json = nlohmann::json;
using nlohmann::ordered_json;

// Writes the staged form straight into one string, byte for byte what the general JSON writer
// gives for the same document (compact, keys in the order written, UTF-8 kept as it is): the
// tree that writer needs cost more than the rest of a file's staging.
class StagedWriter {
 public:
  StagedWriter() { text_.reserve(kTypicalSize); }

  template <typename Value>
  void field(std::string_view key, const Value& value) {
    text_ += first_ ? '{' : ',';
    first_ = false;
    text_ += '"';
    text_ += key;
    text_ += "\":";
    write(value);
  }

  std::string finish() {
    text_ += '}';
    return std::move(text_);
  }

 private:
  static constexpr std::size_t kTypicalSize = 1024;

  void write(bool value) { text_ += value ? "true" : "false"; }

  void write(std::int64_t value) {
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  }

  // Gains are few and their shortest form is the general writer's own: it writes them.
  void write(double value) {
    if (!std::isfinite(value)) {
      text_ += "null";
      return;
    }
    text_ += ordered_json(value).dump();
  }

  void write(const std::string& value) {
    const std::size_t opened = text_.size();
    text_ += '"';
    std::size_t run = 0;
    for (std::size_t at = 0; at < value.size(); ++at) {
      const auto c = static_cast<unsigned char>(value[at]);
      if (c >= 0x80) {
        const std::size_t length = utf8::well_formed_length(std::string_view(value).substr(at));
        if (length == 0) {
          // Text that is not well-formed UTF-8 is replaced the way the general writer replaces it.
          text_.resize(opened);
          text_ += ordered_json(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
          return;
        }
        at += length - 1;
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      text_.append(value, run, at - run);
      run = at + 1;
      write_escaped(c);
    }
    text_.append(value, run, value.size() - run);
    text_ += '"';
  }

  void write_escaped(unsigned char c) {
    switch (c) {
      case '"': text_ += "\\\""; return;
      case '\\': text_ += "\\\\"; return;
      case '\b': text_ += "\\b"; return;
      case '\f': text_ += "\\f"; return;
      case '\n': text_ += "\\n"; return;
      case '\r': text_ += "\\r"; return;
      case '\t': text_ += "\\t"; return;
      default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    text_ += "\\u00";
    text_ += kHex[c >> 4];
    text_ += kHex[c & 0xF];
  }

  void write(const std::vector<std::string>& values) {
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) text_ += ',';
      write(values[i]);
    }
    text_ += ']';
  }

  template <typename T>
  void write(const std::optional<T>& value) {
    if (!value) {
      text_ += "null";
      return;
    }
    write(*value);
  }

  std::string text_;
  bool first_ = true;
};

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
    StagedWriter w;
    w.field("title", t.title);
    w.field("album", t.album);
    w.field("album_artist", t.album_artist);
    w.field("artists", t.artists);
    w.field("composers", t.composers);
    w.field("genres", t.genres);
    w.field("is_compilation", t.is_compilation);
    w.field("track_number", t.track_number);
    w.field("track_total", t.track_total);
    w.field("disc_number", t.disc_number);
    w.field("disc_total", t.disc_total);
    w.field("year", t.year);
    w.field("date", t.date);
    w.field("original_date", t.original_date);
    w.field("album_sort_title", t.album_sort_title);
    w.field("musicbrainz_recording_id", t.musicbrainz_recording_id);
    w.field("musicbrainz_release_id", t.musicbrainz_release_id);
    w.field("musicbrainz_release_group_id", t.musicbrainz_release_group_id);
    w.field("replaygain_track_gain", t.replaygain_track_gain);
    w.field("replaygain_track_peak", t.replaygain_track_peak);
    w.field("replaygain_album_gain", t.replaygain_album_gain);
    w.field("replaygain_album_peak", t.replaygain_album_peak);
    w.field("r128_track_gain", t.r128_track_gain);
    w.field("duration_ms", t.duration_ms);
    w.field("sample_rate", t.sample_rate);
    w.field("bit_depth", t.bit_depth);
    w.field("channels", t.channels);
    w.field("codec", t.codec);
    w.field("container", t.container);
    w.field("is_dsd", t.is_dsd);
    w.field("dsd_rate", t.dsd_rate);
    w.field("album_artist_is_synthetic", t.album_artist_is_synthetic);
    return w.finish();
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
