#include "playback/boundary_machine.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "logging/diagnostic_log.hpp"
#include "model/device_profile_table.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::boundary_machine {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::boundary_machine";

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace

std::string_view family_name(BoundaryFamily family) {
  switch (family) {
    case BoundaryFamily::TransitioningLoader: return "TransitioningLoader";
    case BoundaryFamily::PlainAdvance: return "PlainAdvance";
    case BoundaryFamily::TimerPositionLag: return "TimerPositionLag";
    case BoundaryFamily::StreamRejected: return "StreamRejected";
  }
  return "PlainAdvance";
}

BoundaryFamily classify_boundary_family(std::string_view transport_state, const device_profile::DeviceProfile& profile) {
  using device_profile::DeviceFlag;
  if (profile.has(DeviceFlag::lags_timer_position_by_model)) return BoundaryFamily::TimerPositionLag;
  if (transport_state == "TRANSITIONING") return BoundaryFamily::TransitioningLoader;
  if (transport_state == "STOPPED" && profile.has(DeviceFlag::rejects_streams_by_model)) {
    return BoundaryFamily::StreamRejected;
  }
  return BoundaryFamily::PlainAdvance;
}

bool is_stream_rejected_error(std::string_view error) {
  return contains(error, kRejectedStreamError) || contains(error, kNeverConfirmedPlayingError);
}

bool should_defer_reissue_while_transitioning(std::string_view transport_state, std::uint64_t elapsed_ms) {
  return transport_state == "TRANSITIONING" && elapsed_ms < 8000;
}

void emit_stream_rejected_beacon(std::string_view renderer_id, std::string_view renderer_name,
                                 const device_profile::DeviceProfile& profile, std::string_view transport_state, std::string_view strategy, std::string_view error,
                                 const nlohmann::json* renderer_fetch) {
  nlohmann::json data = {{"renderer_id", renderer_id},       {"renderer_name", renderer_name},
                         {"transport_state", transport_state}, {"strategy", strategy},
                         {"error", error},                   {"ctx", build_info::fleet_beacon_context()}};
  if (const auto fixture = device_profile::stream_rejected_fixture_of(profile)) {
    data["fixture_device_label"] = fixture->label;
    if (fixture->snapshot_id) data["snapshot_id"] = *fixture->snapshot_id;
  }
  if (renderer_fetch != nullptr) data["renderer_fetch"] = *renderer_fetch;
  CORVANE_LOG_WARN(kTarget, "[BoundaryMachine] stream_rejected family={} renderer={} state={} strategy={}",
                   family_name(BoundaryFamily::StreamRejected), renderer_id, transport_state, strategy);
  diagnostic_log::log("warn", "transport", "stream_rejected", data);
}

}  // namespace corvane::boundary_machine
