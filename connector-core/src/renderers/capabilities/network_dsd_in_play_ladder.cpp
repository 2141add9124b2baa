#include "renderers/capabilities/network_dsd_in_play_ladder.hpp"

#include <fmt/format.h>

namespace corvane::renderer_capabilities::network_dsd_in_play_ladder {

Result<std::vector<LocalFormatRoute>> build_network_dsd_routes_or_error(const RouteInputs& inputs) {
  std::vector<LocalFormatRoute> routes;
  for (auto& plan : network_dsd_ladder::ordered_dsd_rung_plans(inputs)) routes.push_back(std::move(plan.route));
  if (routes.empty()) return fail(std::string(network_dsd_ladder::kNoDsdDeliveryText));
  return routes;
}

std::string tried_label_for_route(const LocalFormatRoute& route) {
  if (!route.dsd_rung) return route.label;
  return std::string(network_dsd_ladder::rung_failure_label(*route.dsd_rung));
}

std::optional<std::string> now_playing_format_label(const LocalFormatRoute& route, std::uint32_t dsd_rate) {
  if (route.dsd_rung == network_dsd_ladder::NetworkDsdRung::DopWav) return fmt::format("DoP {} kHz", dsd_rate / 16000);
  if (route.dsd_rung != network_dsd_ladder::NetworkDsdRung::PcmConverted) return std::nullopt;
  return fmt::format("{} → PCM {:.1f} kHz", network_dsd_ladder::dsd_rate_name(dsd_rate),
                     route.pcm_rate.value_or(network_dsd_ladder::pcm_rate_for(dsd_rate, std::nullopt, {})) / 1000.0);
}

}  // namespace corvane::renderer_capabilities::network_dsd_in_play_ladder
