#pragma once
// Library search answers carry their tracks as JSON objects for the web view: each named by its
// stable id (the stored one, else the id its fingerprint gives), artist and album under two keys
// each, whole-second durations, and null for missing values and empty artist, format and path;
// bytes that are not UTF-8 in the artist, format and path are replaced.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "local_library/reads/local_core_reads.hpp"

namespace corvane::local_library::commands::fts_search_json {

// Track row id -> stored stable id.
using StableIdMap = std::map<std::int64_t, std::string>;

nlohmann::json adapter_track_to_json(const local_core_adapter::AdapterTrack& track, const StableIdMap& stable_ids);
std::vector<nlohmann::json> adapter_tracks_to_json(const std::vector<local_core_adapter::AdapterTrack>& tracks,
                                                   const StableIdMap& stable_ids);

}  // namespace corvane::local_library::commands::fts_search_json
