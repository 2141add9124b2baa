#pragma once
// The metadata each strategy sends: the full DIDL-Lite document, the minimal one of the
// simple-metadata rung or nothing, and the protocolInfo each full document declares.

#include <string>
#include <string_view>

#include "playback/playback_strategy.hpp"

namespace corvane::playback_upnp_didl {

using playback_strategy::PlaybackStrategy;
using playback_strategy::ResolvedUrls;
using playback_strategy::TrackParams;

// The direct URL for FullMetadataDirectUrl, the stream URL for every other strategy.
std::string stream_url_for_strategy(PlaybackStrategy strategy, const std::string& direct_url,
                                    const std::string& stream_url);

// Whether a protocolInfo has at least three colon-separated fields.
bool has_three_fields(std::string_view protocol_info);

// Title and resource only, no dlna namespace.
std::string build_simple_didl_with_protocol(std::string_view title, std::string_view stream_url,
                                            std::string_view protocol_info);
// With the protocolInfo "http-get:*:{mime}:*".
std::string build_simple_didl(std::string_view title, std::string_view stream_url, std::string_view mime);
// With the resolved protocolInfo when it has three fields, else the wildcard of the default MIME.
std::string simple_didl_for_resolved(std::string_view title, std::string_view stream_url, const ResolvedUrls& resolved);

std::string protocol_info_for_upnp_strategy(PlaybackStrategy strategy, const ResolvedUrls& resolved,
                                            std::string_view mime);

// What the strategy sends as metadata (empty for BareUriProxied).
std::string build_upnp_didl_for_strategy(PlaybackStrategy strategy, const TrackParams& track,
                                         const ResolvedUrls& resolved, std::string_view item_id);

}  // namespace corvane::playback_upnp_didl
