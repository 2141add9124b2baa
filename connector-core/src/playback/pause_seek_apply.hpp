#pragma once
// Moving a UPnP renderer to a position in its current track, for the play roads: the UPnP
// driver's seek (renderers/upnp/avtransport_roads.hpp) on the record as the state holds it
// now, and the proxy session kept on the renderer's address once it took the seek. Also the
// rewrite of a stream URI's "start" query parameter.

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
