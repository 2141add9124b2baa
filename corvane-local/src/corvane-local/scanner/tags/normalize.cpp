#include "corvane-local/scanner/tags/normalize.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/ascii.hpp"
#include "corvane-local/identity/identity.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/text_decode.hpp"

namespace corvane::local::scanner::tags {
namespace {

// Splits at every character in `separators`.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::optional<std::string> valid_utf8_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !format::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> stem_of(const std::filesystem::path& path) {
  std::string stem = path.stem().native();
  if (stem.empty() || !format::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

bool is_generic_media_folder(std::string_view name) {
  static constexpr std::string_view kGeneric[] = {
      "music",    "media",         "itunes",      "movies",
      "tv shows", "podcasts",      "downloads",   "audiobooks",
      "itunes media", "automatic downloads", "mobile applications"};
  const std::string lower = ascii::lower(text::trim(name));
  return std::find(std::begin(kGeneric), std::end(kGeneric), lower) != std::end(kGeneric);
}

}  // namespace

std::optional<std::string> clean(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return clean(std::string_view(*value));
}

std::optional<double> parse_float(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view rest = text::trim(*value);
  std::size_t end = 0;
  while (end < rest.size()) {
    const std::string_view tail = rest.substr(end);
    // White space (of any width) at this position ends the token.
    if (text::trim(tail).data() != tail.data()) break;
    ++end;
  }
  std::string_view token = rest.substr(0, end);
  if (token.empty()) return std::nullopt;
  if (token.front() == '+') {
    token.remove_prefix(1);
    if (token.empty() || token.front() == '-' || token.front() == '+') return std::nullopt;
  }
  double number = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return number;
}

std::optional<std::int64_t> parse_tag_number_text(std::string_view value) {
  for (std::string_view part : split_any(value, std::string_view("/\0", 2))) {
    part = text::trim(part);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), ascii::is_digit)) continue;
    std::uint32_t number = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (ec == std::errc() && ptr == part.data() + part.size()) return number;
  }
  return std::nullopt;
}

std::optional<std::int64_t> safe_parse_tag_number(const taglib::Tag& tag, taglib::Item item) {
  const auto value = taglib::item_text(tag, item);
  if (!value) return std::nullopt;
  return parse_tag_number_text(*value);
}

std::optional<std::int64_t> parse_year_from_date_string(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    if (!ascii::is_digit(value[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && ascii::is_digit(value[end])) ++end;
    if (end - i == 4) {
      const std::int64_t year = (value[i] - '0') * 1000 + (value[i + 1] - '0') * 100 +
                                (value[i + 2] - '0') * 10 + (value[i + 3] - '0');
      if (year >= 1000 && year <= 2999) return year;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_filename_track_prefix(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), ascii::is_digit)) return std::nullopt;
  std::int64_t number = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return number;
}

namespace {
std::vector<std::string> cleaned_parts(std::string_view piece, std::string_view separators) {
  std::vector<std::string> parts;
  for (std::string_view part : split_any(piece, separators)) {
    if (auto cleaned = clean(part)) parts.push_back(std::move(*cleaned));
  }
  return parts;
}
}  // namespace

bool is_compound_genre(std::string_view piece) {
  const auto parts = cleaned_parts(piece, "/");
  return parts.size() == 2 &&
         std::all_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return !p.empty() && p.size() <= 32; });
}

std::string canonical_compound_genre(std::string_view piece) {
  auto parts = cleaned_parts(piece, "/");
  std::stable_sort(parts.begin(), parts.end(), [](const std::string& a, const std::string& b) {
    return ascii::lower(a) < ascii::lower(b);
  });
  if (parts.size() == 2 && ascii::lower(parts[0]) == "pop" && ascii::lower(parts[1]) == "rock") {
    return "Pop/Rock";
  }
  return parts.size() == 2 ? parts[0] + "/" + parts[1] : std::string(piece);
}

std::vector<std::string> normalize_genre_tokens(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    if (auto cleaned = clean(std::string_view(entry))) kept.push_back(std::move(*cleaned));
  }
  if (kept.size() == 2) {
    const std::string a = ascii::lower(kept[0]), b = ascii::lower(kept[1]);
    if ((a == "pop" && b == "rock") || (a == "rock" && b == "pop")) return {"Pop/Rock"};
  }
  return normalize_people(kept);
}

std::vector<std::string> split_genres(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return {};
  std::vector<std::string> entries;
  for (std::string_view raw : split_any(trimmed, ";,")) {
    auto piece = clean(raw);
    if (!piece) continue;
    if (piece->find('/') != std::string::npos) {
      if (is_compound_genre(*piece)) {
        entries.push_back(canonical_compound_genre(*piece));
      } else {
        for (auto& part : cleaned_parts(*piece, "/")) entries.push_back(std::move(part));
      }
    } else {
      entries.push_back(std::move(*piece));
    }
  }
  return normalize_genre_tokens(entries);
}

std::vector<std::string> normalize_people(const std::vector<std::string>& people) {
  std::vector<std::string> out;
  for (const auto& person : people) {
    auto cleaned = clean(std::string_view(person));
    if (!cleaned) continue;
    if (std::find(out.begin(), out.end(), *cleaned) == out.end()) out.push_back(std::move(*cleaned));
  }
  return out;
}

std::vector<std::string> split_people(const std::vector<std::string>& values) {
  std::vector<std::string> people;
  for (const auto& value : values) {
    std::string_view rest(value);
    while (true) {
      const std::size_t semicolon = rest.find(';');
      const std::size_t spaced_slash = rest.find(" / ");
      const std::size_t cut = std::min(semicolon, spaced_slash);
      if (auto part = clean(rest.substr(0, cut))) people.push_back(std::move(*part));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + (cut == semicolon ? 1 : 3));
    }
  }
  return people;
}

std::string sort_name(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  for (std::string_view article : {"The ", "A ", "An "}) {
    if (ascii::istarts_with(trimmed, article)) return std::string(trimmed.substr(article.size()));
  }
  return std::string(trimmed);
}

std::string natural_sort_key(std::string_view value) {
  const std::string base = sort_name(value);
  std::string key;
  key.reserve(base.size() + 16);
  std::size_t i = 0;
  while (i < base.size()) {
    if (!ascii::is_digit(base[i])) {
      key.push_back(ascii::lower(base[i]));
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < base.size() && ascii::is_digit(base[end])) ++end;
    const std::string_view run(base.data() + i, end - i);
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), number);
    if (ec == std::errc() && ptr == run.data() + run.size()) {
      std::string digits = std::to_string(number);
      if (digits.size() < 10) key.append(10 - digits.size(), '0');
      key += digits;
    } else {
      key += run;
    }
    i = end;
  }
  return key;
}

std::optional<std::string> album_display_date(const TrackTags& tags) {
  if (tags.original_date) return tags.original_date;
  return tags.date;
}

std::optional<std::int64_t> album_year_from_tags(const TrackTags& tags) {
  if (tags.year) return tags.year;
  if (tags.original_date) return parse_year_from_date_string(*tags.original_date);
  if (tags.date) return parse_year_from_date_string(*tags.date);
  return std::nullopt;
}

std::string snapshot_album_title(const TrackTags& tags, const std::filesystem::path& path) {
  if (tags.album) return *tags.album;
  if (path.has_parent_path()) {
    if (auto name = valid_utf8_name(path.parent_path())) return *name;
  }
  return "Unknown Album";
}

std::string resolve_album_sort_title(const TrackTags& tags, std::string_view album_title) {
  if (tags.album_sort_title) {
    if (auto trimmed = clean(std::string_view(*tags.album_sort_title))) return *trimmed;
  }
  return natural_sort_key(album_title);
}

void apply_fallbacks(TrackTags& tags, const std::filesystem::path& path) {
  if (!tags.title) tags.title = stem_of(path);

  if (tags.is_dsd && !tags.track_number) {
    if (auto stem = stem_of(path)) {
      const std::string_view trimmed = text::trim(*stem);
      for (std::string_view separator : {" - ", " -", "_", "."}) {
        const std::size_t at = trimmed.find(separator);
        if (at == std::string_view::npos) continue;
        if (auto number = parse_filename_track_prefix(text::trim(trimmed.substr(0, at)))) {
          tags.track_number = number;
          break;
        }
      }
    }
  }

  if (!tags.album) {
    std::filesystem::path folder = path.parent_path();
    for (int examined = 0; examined < 8; ++examined) {
      auto name = valid_utf8_name(folder);
      if (!name) break;
      if (identity::is_disc_media_folder(*name) || is_generic_media_folder(*name)) {
        if (!folder.has_parent_path() || folder.parent_path() == folder) break;
        folder = folder.parent_path();
        continue;
      }
      tags.album = std::move(*name);
      break;
    }
    if (!tags.album) tags.album = valid_utf8_name(path.parent_path());
  }

  if (tags.artists.empty()) tags.artists.push_back("Unknown Artist");

  if (!tags.album_artist && !tags.is_compilation) {
    tags.album_artist = tags.artists.front();
    tags.album_artist_is_synthetic = true;
  }
}

}  // namespace corvane::local::scanner::tags
