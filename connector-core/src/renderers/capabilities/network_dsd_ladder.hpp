#pragma once
// Which DSD delivery rungs are worth trying on a network renderer, in which order, the route
// of each, the rung that worked per renderer and the failure text when none does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "renderers/capabilities/local_file_format_route.hpp"
#include "model/network_dsd_rung.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::renderer_capabilities::network_dsd_ladder {

using local_file_format_route::LocalFormatRoute;
using local_file_format_route::RouteInputs;
using audio::RendererTranscode;

inline constexpr std::string_view kNoDsdDeliveryText = "DSD could not be delivered to this renderer.";

struct NetworkDsdRungPlan {
  LocalFormatRoute route;
  NetworkDsdRung rung;
};

// The label of a rung in failure texts: "native DSF/DFF", "DoP in LPCM WAV",
// "DSD → PCM (converted)".
std::string_view rung_failure_label(NetworkDsdRung rung);

// The file's MIME when it is a DSD type, else "audio/x-dff" for a ".dff" path and
// "audio/x-dsf" for anything else.
std::string native_dsd_mime(std::string_view path, std::string_view mime);

// The renderer takes a PCM carrier and advertises an LPCM rate of at least a sixteenth of the
// DSD rate.
bool supports_dop_carrier(const std::optional<RendererCapabilities>& caps,
                          const std::vector<std::string>& sink_protocols, std::uint32_t dsd_rate);

// "DSD64", "DSD128", "DSD256" or "DSD512" for the four DSD rates in Hz, "DSD" for others.
std::string_view dsd_rate_name(std::uint32_t dsd_rate);

inline constexpr std::uint32_t kLowNetworkPcmRate = 88'200;

// The PCM rate a DSD rate converts to for this renderer: 176,400 Hz when its protocol info
// lists that rate, else 88,200 Hz when it lists that one (and the DSD rate decimates to it
// exactly), else 176,400 Hz.
std::uint32_t pcm_rate_for(std::uint32_t dsd_rate, const std::optional<RendererCapabilities>& caps,
                           const std::vector<std::string>& sink_protocols);

std::optional<LocalFormatRoute> plan_for_rung(NetworkDsdRung rung, std::string_view path, std::string_view mime,
                                              const std::optional<RendererCapabilities>& caps,
                                              const std::vector<std::string>& sink_protocols,
                                              std::uint32_t dsd_rate);

// The persisted rung of the inputs' device settings, by exact text.
std::optional<NetworkDsdRung> persisted_rung(const RouteInputs& inputs);

// The plans in trial order, possibly none.
std::vector<NetworkDsdRungPlan> ordered_dsd_rung_plans(const RouteInputs& inputs);

// The first plan's route, or a route whose label and error are the failure text of all three
// rungs.
LocalFormatRoute route_dsd_for_network(const RouteInputs& inputs);

// Records the rung on the renderer (when registered) and in its device settings, and saves
// the settings after the lock is released.
Status persist_successful_rung(app_state_lock::AppStateLock& state, std::string_view renderer_id,
                               NetworkDsdRung rung);

// kNoDsdDeliveryText, or it followed by " Tried: " and the labels joined by "; then ", and ".".
std::string all_rungs_failed_message(const std::vector<std::string>& tried_labels);

}  // namespace corvane::renderer_capabilities::network_dsd_ladder
