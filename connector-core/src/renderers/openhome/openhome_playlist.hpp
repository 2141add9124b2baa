#pragma once
// One-track play over the OpenHome Playlist service. Renderers driven through OpenHome play
// one track at a time: the playlist is emptied, the one track inserted, selected and started.
// Every action goes through the Playlist client to the renderer's Playlist control URL, so
// each call blocks for at most the action time limit and callers run it on the blocking pool.
// Failures are the SOAP action's error texts, unchanged; nothing is logged for them here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "upnp/openhome_playlist_client.hpp"

namespace corvane::openhome {

inline constexpr std::string_view kPlaylistServiceType = upnp::kOpenHomePlaylistServiceType;

using Cancellation = std::shared_ptr<CancellationToken>;

Status playlist_play(const std::string& playlist_url, const Cancellation& cancellation = nullptr);
Status playlist_stop(const std::string& playlist_url, const Cancellation& cancellation = nullptr);
Status playlist_seek_second(const std::string& playlist_url, std::uint32_t seconds,
                            const Cancellation& cancellation = nullptr);
// The same through a client the caller holds (its renderer's own, or a play's wire), the
// success line naming `playlist_url`.
Status playlist_play(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url);
Status playlist_stop(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url);
Status playlist_seek_second(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url,
                            std::uint32_t seconds);
Status playlist_seek_id(const std::string& playlist_url, std::uint32_t track_id,
                        const Cancellation& cancellation = nullptr);

// Inserts the track after `after_id` (0: the head of the playlist) and gives its new id. The
// URI and the metadata are escaped here, once.
Result<std::uint32_t> playlist_insert(const std::string& playlist_url, std::uint32_t after_id,
                                      std::string_view track_uri, std::string_view track_metadata,
                                      const Cancellation& cancellation = nullptr);

// DeleteAll, Insert at the head, SeekId of the new track, Play; the first failure ends it.
Status play_single_track(const std::string& playlist_url, std::string_view track_uri,
                         std::string_view track_metadata, const Cancellation& cancellation = nullptr);

// & < > " ' replaced by their entities, the ampersand first.
std::string xml_escape(std::string_view text);

// The raw text between the first "<name>" and the first "</name>" after it.
std::optional<std::string> extract_xml_value(std::string_view xml, std::string_view element_name);

// The NewId of an Insert answer. Renderers that omit it or write it with stray characters get
// id 1, where a freshly emptied OpenHome playlist puts its first track.
std::uint32_t new_id_of_insert_answer(std::string_view answer);

// The track URI as the completion line shows it: stream tokens, signed query values and
// the query itself removed first, then cut to 80 bytes on a character boundary.
std::string uri_for_log(std::string_view track_uri);

}  // namespace corvane::openhome
