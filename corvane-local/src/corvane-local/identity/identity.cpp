#include "corvane-local/identity/identity.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/ascii.hpp"
#include "corvane-local/db/migrate.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::identity {
namespace {

constexpr std::array<std::string_view, 16> kAudioExtensions = {
    ".flac", ".aiff", ".aif", ".aifc", ".wav", ".wave", ".dsf", ".dff",
    ".mp3",  ".m4a",  ".alac", ".ogg", ".wma", ".ape",  ".wv",  ".opus"};

constexpr std::array<std::string_view, 12> kVolumeSuffixes = {
    ", Vol. 1", ", Volume 1", " Vol. 1", " Volume 1", ", Vol. 2", ", Volume 2",
    " Vol. 2",  " Volume 2",  ", Vol. 3", ", Volume 3", " Vol. 3", " Volume 3"};

constexpr std::string_view kDiscMarker = " (Disc ";

std::string_view trim(std::string_view text) { return icu::trim_white_space(text); }

// A signed decimal integer with an optional sign; nothing on anything else or overflow.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  std::string digits(text.substr(start));
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii::is_digit)) {
    return std::nullopt;
  }
  if (negative) digits.insert(digits.begin(), '-');
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// (base, number) of the last " (Disc N)" marker, without a lower bound on N.
std::optional<std::pair<std::string, std::int64_t>> split_disc_marker(std::string_view title) {
  const std::string_view trimmed = trim(title);
  const std::size_t marker = trimmed.rfind(kDiscMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view base = trim(trimmed.substr(0, marker));
  if (base.empty()) return std::nullopt;
  const std::string_view after = trimmed.substr(marker + kDiscMarker.size());
  const std::size_t close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto number = parse_signed(trim(after.substr(0, close)));
  if (!number) return std::nullopt;
  return std::make_pair(std::string(base), *number);
}

// The text after the last forward slash or backslash.
std::string_view last_component(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string_view last_nonempty_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return last_component(path);
}

}  // namespace

std::string normalize_album_title(std::string_view title) {
  std::string text = icu::collapse_white_space(icu::to_lower(icu::nfkc(trim(title))));
  if (text.size() >= 4 && text.starts_with("the ")) text.erase(0, 4);
  return text;
}

std::optional<std::pair<std::string, std::int64_t>> parse_disc_album_suffix(std::string_view title) {
  auto split = split_disc_marker(title);
  if (!split || split->second < 2) return std::nullopt;
  return split;
}

bool disc_media_stem_has_number(std::string_view lower_name, std::string_view stem) {
  if (!lower_name.starts_with(stem)) return false;
  std::size_t i = stem.size();
  while (i < lower_name.size() && std::string_view(" -.:_").find(lower_name[i]) != std::string_view::npos) {
    ++i;
  }
  return i < lower_name.size() && ascii::is_digit(lower_name[i]);
}

bool is_disc_media_folder(std::string_view name) {
  std::string_view text = trim(name);
  if (text.empty()) return false;
  if (text.size() >= 2 && ((text.front() == '[' && text.back() == ']') ||
                           (text.front() == '(' && text.back() == ')'))) {
    text = trim(text.substr(1, text.size() - 2));
    if (text.empty()) return false;
  }
  const std::string lower = ascii::lower(text);
  for (std::string_view stem : {"disc", "disk", "cd"}) {
    if (disc_media_stem_has_number(lower, stem)) return true;
  }
  return false;
}

bool last_path_component_is_audio_file(std::string_view path) {
  const std::string_view component = last_component(path);
  if (component.empty()) return false;
  const std::string lower = ascii::lower(component);
  return std::any_of(kAudioExtensions.begin(), kAudioExtensions.end(),
                     [&](std::string_view extension) { return lower.ends_with(extension); });
}

std::string coerce_file_shaped_folder_token(std::string_view token) {
  std::string_view trimmed = trim(token);
  // A loop instead of recursion: each round strictly shortens the token.
  while (true) {
    if (trimmed.empty()) return {};
    if (!last_path_component_is_audio_file(trimmed)) return std::string(trimmed);
    const std::string key = paths::canonical_path_key(trimmed);
    const std::string parent = paths::parent_canonical_key(key);
    if (!parent.empty() && parent != trimmed && parent.size() < trimmed.size()) {
      return coerce_file_shaped_folder_token(parent);
    }
    const std::size_t separator = trimmed.find_last_of("/\\");
    if (separator == std::string_view::npos || separator == 0) return {};
    trimmed = trim(trimmed.substr(0, separator));
  }
}

std::string lift_disc_folder_token(std::string_view token) {
  const std::string_view trimmed = trim(token);
  if (trimmed.empty()) return {};
  if (!is_disc_media_folder(last_nonempty_component(trimmed))) return std::string(trimmed);
  const std::string parent = paths::parent_canonical_key(trimmed);
  if (!parent.empty() && parent != trimmed) return parent;
  return std::string(trimmed);
}

std::string album_folder_identity_token(std::string_view path) {
  const std::string key = paths::canonical_path_key(path);
  const std::string parent = paths::parent_canonical_key(key);
  // A key without a parent comes back as itself: the file has no folder.
  if (parent == key) return lift_disc_folder_token(coerce_file_shaped_folder_token(""));
  return lift_disc_folder_token(coerce_file_shaped_folder_token(parent));
}

Result<std::string> load_album_folder_token(sqlite::Database& db, std::int64_t album_id) {
  auto path = db.query_optional<std::optional<std::string>>(
      "SELECT MIN(f.absolute_path) FROM tracks t JOIN files f ON f.id = t.file_id "
      "WHERE t.album_id = ?1 AND t.status = 'present' AND f.absolute_path IS NOT NULL "
      "AND trim(f.absolute_path) <> ''",
      album_id);
  if (!path) return std::move(path).error();
  if (!path->has_value() || !path->value().has_value()) return std::string();
  return album_folder_identity_token(*path->value());
}

Result<bool> album_media_class_from_tracks(sqlite::Database& db, std::int64_t album_id) {
  return db.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM tracks WHERE album_id = ?1 AND status = 'present' "
      "AND COALESCE(is_dsd, 0) = 1)",
      album_id);
}

AlbumKeyParts album_identity_key_parts(std::string_view title, std::optional<std::int64_t> disc_number,
                                       std::string_view folder_token) {
  std::string base(trim(title));
  std::int64_t disc = disc_number && *disc_number > 0 ? *disc_number : 1;
  if (auto suffix = parse_disc_album_suffix(base)) {
    base = suffix->first;
    disc = suffix->second;
  }
  return {normalize_album_title(base), disc, lift_disc_folder_token(coerce_file_shaped_folder_token(folder_token))};
}

std::string album_identity_key_from_parts(const AlbumKeyParts& parts, std::optional<std::int64_t> album_artist_id,
                                          bool is_dsd) {
  std::string key = parts.title;
  key += kKeySeparator;
  key += std::to_string(album_artist_id.value_or(0));
  key += kKeySeparator;
  key += std::to_string(parts.disc);
  key += kKeySeparator;
  key += is_dsd ? kDsdMediaClass : kPcmMediaClass;
  key += kKeySeparator;
  key += parts.folder;
  return key;
}

std::string canonical_album_identity_key(std::string_view title,
                                         std::optional<std::int64_t> album_artist_id,
                                         std::optional<std::int64_t> disc_number, bool is_dsd,
                                         std::string_view folder_token) {
  return album_identity_key_from_parts(album_identity_key_parts(title, disc_number, folder_token), album_artist_id,
                                       is_dsd);
}

bool identity_key_is_dsd(std::string_view key) {
  for (int part = 0; part < 3; ++part) {
    const std::size_t separator = key.find(kKeySeparator);
    if (separator == std::string_view::npos) return false;
    key.remove_prefix(separator + kKeySeparator.size());
  }
  return key.substr(0, key.find(kKeySeparator)) == kDsdMediaClass;
}

Result<std::string> album_identity_key_for_album(sqlite::Database& db, std::int64_t album_id,
                                                 std::string_view title,
                                                 std::optional<std::int64_t> album_artist_id,
                                                 std::optional<std::int64_t> disc_number,
                                                 bool is_dsd) {
  auto token = load_album_folder_token(db, album_id);
  if (!token) return std::move(token).error();
  return canonical_album_identity_key(title, album_artist_id, disc_number, is_dsd, *token);
}

std::optional<std::int64_t> year_token_from_date_string(std::string_view text) {
  std::int64_t year = 0;
  int digits = 0;
  for (char c : trim(text)) {
    if (!ascii::is_digit(c)) continue;
    year = year * 10 + (c - '0');
    if (++digits == 4) return year;
  }
  return std::nullopt;
}

std::string release_date_identity_token(const std::optional<std::string>& date,
                                        const std::optional<std::string>& release_date,
                                        bool use_fallback, std::int64_t fallback_year) {
  std::optional<std::int64_t> year;
  if (date) year = year_token_from_date_string(*date);
  if (!year && release_date) year = year_token_from_date_string(*release_date);
  if (!year && use_fallback) year = fallback_year;
  return year ? std::to_string(*year) : std::string();
}

void TrackYearTally::add(std::optional<std::int64_t> year, std::optional<std::string_view> original_date) {
  std::optional<std::int64_t> candidate = year;
  if (!candidate && original_date) candidate = year_token_from_date_string(*original_date);
  if (candidate && *candidate > 0) years_.push_back(*candidate);
}

std::optional<std::int64_t> TrackYearTally::most_common() const {
  std::vector<std::int64_t> years = years_;
  std::sort(years.begin(), years.end());
  std::optional<std::int64_t> best;
  std::size_t best_count = 0;
  // Ascending years: a later year with an equal count replaces the earlier one.
  for (std::size_t run = 0; run < years.size();) {
    std::size_t end = run;
    while (end < years.size() && years[end] == years[run]) ++end;
    if (end - run >= best_count) {
      best = years[run];
      best_count = end - run;
    }
    run = end;
  }
  return best;
}

Result<std::optional<std::int64_t>> most_common_track_year(sqlite::Database& db,
                                                           std::int64_t album_id) {
  auto has_original = db::migrate::column_exists(db, "tracks", "original_date");
  if (!has_original) return std::move(has_original).error();
  auto statement = db.prepare(*has_original
                                  ? "SELECT year, original_date FROM tracks "
                                    "WHERE album_id = ?1 AND status = 'present'"
                                  : "SELECT year, NULL FROM tracks "
                                    "WHERE album_id = ?1 AND status = 'present'");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  TrackYearTally tally;
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    tally.add(statement->is_null(0) ? std::nullopt : std::optional(statement->get_int64(0)),
              statement->is_null(1) ? std::nullopt : std::optional(statement->get_text_view(1)));
  }
  return tally.most_common();
}

std::optional<std::int64_t> album_display_year(const std::optional<std::string>& date,
                                               const std::optional<std::string>& release_date,
                                               std::optional<std::int64_t> track_year) {
  if (auto parsed = parse_signed(release_date_identity_token(date, release_date, false, 0));
      parsed && *parsed > 0) {
    return parsed;
  }
  return track_year;
}

Status apply_album_display_year(sqlite::Database& db, std::int64_t album_id, std::string_view now) {
  auto edited = db.query_optional<std::int64_t>(
      "SELECT COALESCE(user_edited, 0) FROM albums WHERE id = ?1", album_id);
  if (!edited) return std::move(edited).error();
  if (edited->has_value() && **edited == 1) return {};
  auto statement = db.prepare("SELECT date, release_date FROM albums WHERE id = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(album_id); !bound) return std::move(bound).error();
  auto row = statement->step();
  if (!row) return std::move(row).error();
  if (!*row) return Error(std::string(sqlite::kNoRowsText), std::string(sqlite::kNoRowsCode));
  const auto date = statement->get<std::optional<std::string>>(0);
  const auto release_date = statement->get<std::optional<std::string>>(1);
  statement = sqlite::Statement();
  auto track_year = most_common_track_year(db, album_id);
  if (!track_year) return std::move(track_year).error();
  const std::optional<std::int64_t> year = album_display_year(date, release_date, *track_year);
  // A year already in place is no change: writing it again would move the album's time and log
  // it as changed to every client after each scan.
  auto updated = db.execute(kAlbumDisplayYearUpdateSql, album_id, year, now);
  if (!updated) return std::move(updated).error();
  return {};
}

std::string compilation_merge_cluster_key(std::string_view title) {
  std::string text(trim(title));
  while (true) {
    auto split = split_disc_marker(text);
    if (!split || split->second <= 0) break;
    text = split->first;
  }
  text = std::string(trim(text));
  bool cut = true;
  while (cut) {
    cut = false;
    for (std::string_view suffix : kVolumeSuffixes) {
      if (!ascii::iends_with(text, suffix)) continue;
      text.resize(text.size() - suffix.size());
      std::string_view rest = trim(text);
      while (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
      text = std::string(trim(rest));
      cut = true;
      break;
    }
  }
  return normalize_album_title(text);
}

bool identity_key_has_windows_full_path_folder_token(std::string_view key) {
  const std::size_t separator = key.rfind(kKeySeparator);
  const std::string_view token =
      trim(separator == std::string_view::npos ? key : key.substr(separator + 1));
  if (token.size() < 2) return false;
  const bool full_path = token[1] == ':' || token.starts_with("\\\\") || token.starts_with("//");
  return full_path && last_path_component_is_audio_file(token);
}

Result<bool> library_has_windows_full_path_folder_tokens(sqlite::Database& db) {
  auto statement = db.prepare(
      "SELECT identity_key FROM albums WHERE identity_key IS NOT NULL "
      "AND trim(identity_key) <> ''");
  if (!statement) return std::move(statement).error();
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) return false;
    if (identity_key_has_windows_full_path_folder_token(statement->get_text(0))) return true;
  }
}

}  // namespace corvane::local::identity
