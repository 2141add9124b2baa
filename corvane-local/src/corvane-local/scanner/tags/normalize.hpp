#pragma once
// The small text rules that shape tag values, and the fallbacks that fill a record from its
// file's path when the tags say nothing. All pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/taglib/taglib.hpp"
#include "corvane-local/scanner/tags/track_tags.hpp"

namespace corvane::local::scanner::tags {

// Trimmed; blank becomes absent.
std::optional<std::string> clean(const std::optional<std::string>& text);
std::optional<std::string> clean(std::string_view text);

// The first white-space-separated token as a decimal floating-point number.
std::optional<double> parse_float(const std::optional<std::string>& text);

// The text split at '/' and NUL; the first part that, trimmed, is an unsigned 32-bit decimal
// number (one optional leading '+').
std::optional<std::int64_t> parse_tag_number_text(std::string_view text);
std::optional<std::int64_t> safe_parse_tag_number(const taglib::Tag& tag, taglib::Item item);

// The first run of exactly four ASCII digits whose value is a plausible year (1000 to 2999).
std::optional<std::int64_t> parse_year_from_date_string(std::string_view text);

// A text of ASCII digits only, as a number.
std::optional<std::int64_t> parse_filename_track_prefix(std::string_view text);

bool is_compound_genre(std::string_view piece);
std::string canonical_compound_genre(std::string_view piece);
std::vector<std::string> normalize_genre_tokens(const std::vector<std::string>& entries);
std::vector<std::string> split_genres(std::string_view text);

// Cleaned, blank and repeated (byte for byte) entries dropped, first occurrence order kept.
std::vector<std::string> normalize_people(const std::vector<std::string>& people);

// The people of one multi-value item: each value split at ';' and at " / " (a slash with a
// blank on each side), each part cleaned, blanks dropped, order and repeats kept. A bare '/'
// or ',' is part of a name ("AC/DC", "Earth, Wind & Fire").
std::vector<std::string> split_people(const std::vector<std::string>& values);

std::string sort_name(std::string_view text);
std::string natural_sort_key(std::string_view text);

std::optional<std::string> album_display_date(const TrackTags& tags);
std::optional<std::int64_t> album_year_from_tags(const TrackTags& tags);
std::string snapshot_album_title(const TrackTags& tags, const std::filesystem::path& path);
std::string resolve_album_sort_title(const TrackTags& tags, std::string_view album_title);

// Title from the file name, track number from a DSD file's name, album from the nearest folder
// that is neither a disc folder nor a generic media folder, "Unknown Artist", and the first
// artist as a synthetic album artist. Idempotent.
void apply_fallbacks(TrackTags& tags, const std::filesystem::path& path);

}  // namespace corvane::local::scanner::tags
