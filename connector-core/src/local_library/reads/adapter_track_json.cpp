#include "local_library/reads/adapter_track_json.hpp"

#include <nlohmann/json.hpp>

#include "local_library/commands/library_reads.hpp"
#include "local_library/upkeep/stable_id_format.hpp"

namespace corvane::local_library::commands::fts_search_json {
namespace {

std::string track_stable_id(const local::model::TrackSummary& track, const StableIdMap& stable_ids) {
  if (auto stored = stable_ids.find(track.id); stored != stable_ids.end()) return stored->second;
  const std::string album = track.album_id ? std::to_string(*track.album_id) : std::string("unknown");
  return make_stable_id(kEntityTrack, fingerprint_track(album, track.disc_number, track.track_number, track.title));
}

}  // namespace

nlohmann::json adapter_track_to_json(const local_core_adapter::AdapterTrack& adapter_track,
                                     const StableIdMap& stable_ids) {
  const local::model::TrackSummary& track = adapter_track.track;
  const nlohmann::json artist = text_or_null(adapter_track.album_artist);
  const nlohmann::json album = track.album_title ? nlohmann::json(*track.album_title) : nlohmann::json(nullptr);
  std::string format;
  if (track.codec) {
    format = *track.codec;
  } else if (track.container) {
    format = *track.container;
  }
  nlohmann::json out = nlohmann::json::object();
  out["id"] = track_stable_id(track, stable_ids);
  out["title"] = track.title;
  out["artist"] = artist;
  out["artist_name"] = artist;
  out["album"] = album;
  out["album_title"] = album;
  out["duration"] = track.duration_ms ? nlohmann::json(*track.duration_ms / 1000) : nlohmann::json(nullptr);
  out["format"] = text_or_null(format);
  out["bit_depth"] = optional_number(track.bit_depth);
  out["sample_rate"] = optional_number(track.sample_rate);
  out["file_path"] = text_or_null(adapter_track.file_path);
  out["track_number"] = optional_number(track.track_number);
  out["disc_number"] = optional_number(track.disc_number);
  return out;
}

std::vector<nlohmann::json> adapter_tracks_to_json(const std::vector<local_core_adapter::AdapterTrack>& tracks,
                                                   const StableIdMap& stable_ids) {
  std::vector<nlohmann::json> out;
  out.reserve(tracks.size());
  for (const auto& track : tracks) out.push_back(adapter_track_to_json(track, stable_ids));
  return out;
}

}  // namespace corvane::local_library::commands::fts_search_json
