#pragma once
// SQL expressions the track and album reads share, over tracks as t, their files as f and the
// album's artist as ar.

#include <string_view>

namespace corvane::local::track_sql_expressions {

// The track's format: its file extension, else its container, else its codec; lower-cased,
// with the AIFF spellings folded into "aiff".
inline constexpr std::string_view kFormat =
    "CASE LOWER(TRIM(COALESCE(NULLIF(TRIM(f.extension), ''), NULLIF(TRIM(t.container), ''), NULLIF(TRIM(t.codec), ''), '')))\n"
    "WHEN 'aif' THEN 'aiff'\n"
    "WHEN 'aifc' THEN 'aiff'\n"
    "ELSE LOWER(TRIM(COALESCE(NULLIF(TRIM(f.extension), ''), NULLIF(TRIM(t.container), ''), NULLIF(TRIM(t.codec), ''), '')))\n"
    "END";
// The credited performers, else the album's artist.
inline constexpr std::string_view kPerformer =
    "COALESCE(\n"
    "NULLIF((\n"
    "SELECT GROUP_CONCAT(DISTINCT arp.name)\n"
    "FROM track_artists tap\n"
    "INNER JOIN artists arp ON arp.id = tap.artist_id\n"
    "WHERE tap.track_id = t.id AND tap.role = 'performer'\n"
    "), ''),\n"
    "COALESCE(ar.name, '')\n"
    ")";
// The credited composers, or NULL.
inline constexpr std::string_view kComposer =
    "(SELECT GROUP_CONCAT(DISTINCT ac.name)\n"
    "FROM track_artists ta\n"
    "INNER JOIN artists ac ON ac.id = ta.artist_id\n"
    "WHERE ta.track_id = t.id AND ta.role = 'composer')";

}  // namespace corvane::local::track_sql_expressions
