#pragma once
// The DSD ladder as the local-file play path walks it: every route in order, the label of a
// tried route for the failure text, and the format label for the now-playing display.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "renderers/capabilities/network_dsd_ladder.hpp"

namespace corvane::renderer_capabilities::network_dsd_in_play_ladder {

using local_file_format_route::LocalFormatRoute;
using local_file_format_route::RouteInputs;

// The routes of every plan in order, or kNoDsdDeliveryText when there is none.
Result<std::vector<LocalFormatRoute>> build_network_dsd_routes_or_error(const RouteInputs& inputs);

// The rung's failure label, or the route's own label when it has no rung.
std::string tried_label_for_route(const LocalFormatRoute& route);

// "DoP 176 kHz" for a DoP route, "DSD64 → PCM 352.8 kHz" for a PCM route, nothing otherwise.
std::optional<std::string> now_playing_format_label(const LocalFormatRoute& route, std::uint32_t dsd_rate);

}  // namespace corvane::renderer_capabilities::network_dsd_in_play_ladder
