#pragma once
// Moving a UPnP renderer to a position in its current track: Seek (REL_TIME) with up to three
// attempts, and for renderers that refuse Seek (HTTP 500, or the maker's own, which are never
// sought this way) the stream URI set again with the offset in its "start" query parameter.
// No server of ours starts a stream at that parameter yet, so the re-set is refused with a
// clear text instead of restarting the track from its beginning and calling it a seek.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "renderers/upnp/avtransport_roads.hpp"
#include "renderers/upnp/play_wire.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::pause_seek {

// Keeps the query parameters whose name (before "=") is not `name`, compared ignoring ASCII
// case; empty pieces stay.
std::string strip_query_param(std::string_view query, std::string_view name);
// The URI with "start={seconds}" as its last query parameter (an earlier one removed), the
// fragment kept.
std::string uri_with_start_offset(std::string_view uri, std::uint32_t seconds);
using avtransport_roads::soap_error_is_http_500;

}  // namespace corvane::pause_seek

namespace corvane::pause_seek_apply {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

using avtransport_roads::kOffsetNotApplied;
using avtransport_roads::rel_time_target;

Status apply_upnp_seek(const play_wire::PlayWire& wire, const SharedState& state, std::string_view renderer_id,
                       std::string_view renderer_ip, std::uint32_t seconds);
// Refused (see above) unless the renderer holds no URI at all, which has its own text.
Status reset_uri_with_offset(const SharedState& state, std::string_view renderer_id, std::uint32_t seconds);
void touch_proxy_session_ip(const SharedState& state, std::string_view renderer_id, std::string_view renderer_ip);

}  // namespace corvane::pause_seek_apply
