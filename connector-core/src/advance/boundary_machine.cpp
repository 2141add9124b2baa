#include "advance/boundary_machine.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "diagnostics/build_info.hpp"

namespace corvane::boundary_machine {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::boundary_machine";


constexpr std::array<StreamRejectedFixture, 6> kFixtures = {{
    {"WiiM Pro Plus-4F2A", "m3c9a1f0e7b25d4a8", kLinkplayManufacturer, "WiiM Pro Plus", "WiiM Pro Plus-4F2A"},
    {"WiiM Ultra-91C3", "m07e4b2d9c1a6f358", kLinkplayManufacturer, "WiiM Ultra", "WiiM Ultra-91C3"},
    {"WiiM Ultra-D05E", "m5b8f3a20e9c7d164", kLinkplayManufacturer, "WiiM Ultra", "WiiM Ultra-D05E"},
    {"Denon Home 150", std::nullopt, "Denon", "Denon Home 150", "Denon Home 150"},
    {"BeoPlay A9", "m9d2e6c4b1f08a737", "Bang & Olufsen", "BeoPlay A9", "BeoPlay A9"},
    {"Playmaker", "me1a7c5f3b6d2094c", "Bang & Olufsen", "Playmaker", "Playmaker"},
}};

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

std::span<const StreamRejectedFixture> stream_rejected_fixtures() { return kFixtures; }

bool device_triple_matches_fixture(std::string_view, std::string_view model, std::string_view model_number,
                                   std::string_view, std::string_view fixture_model,
                                   std::string_view fixture_model_number) {
  const auto device_model = ascii::lower(model);
  const auto device_number = ascii::lower(model_number);
  const auto wanted_model = ascii::lower(fixture_model);
  const auto wanted_number = ascii::lower(fixture_model_number);
  return contains(device_number, wanted_model) || contains(device_number, wanted_number) ||
         contains(device_model, wanted_model);
}

std::optional<StreamRejectedFixture> stream_rejected_fixture_for(std::string_view manufacturer, std::string_view model,
                                                                 std::string_view model_number) {
  for (const auto& fixture : kFixtures) {
    if (ascii::iequals(model_number, fixture.model_number)) return fixture;
  }
  for (const auto& fixture : kFixtures) {
    if (device_triple_matches_fixture(manufacturer, model, model_number, fixture.manufacturer, fixture.model,
                                      fixture.model_number)) {
      return fixture;
    }
  }
  if (ascii::iequals(manufacturer, kLinkplayManufacturer)) return kFixtures[0];
  return std::nullopt;
}

bool is_stream_rejected_manufacturer(std::string_view manufacturer, std::string_view model,
                                     std::string_view model_number) {
  if (ascii::iequals(manufacturer, kLinkplayManufacturer)) return true;
  if (const auto fixture = stream_rejected_fixture_for(manufacturer, model, model_number);
      fixture && fixture->manufacturer != kLinkplayManufacturer) {
    return true;
  }
  return contains(ascii::lower(manufacturer), "denon") &&
         (contains(ascii::lower(model), "denon home") || contains(ascii::lower(model_number), "denon home"));
}

BoundaryFamily classify_boundary_family(std::string_view transport_state, std::string_view manufacturer,
                                        std::string_view model, std::string_view model_number) {
  if (device_triple_matches_fixture(manufacturer, model, model_number, "Matrix", "TT-1", "TT-1")) {
    return BoundaryFamily::TimerPositionLag;
  }
  if (transport_state == "TRANSITIONING") return BoundaryFamily::TransitioningLoader;
  if (transport_state == "STOPPED" && is_stream_rejected_manufacturer(manufacturer, model, model_number)) {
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
                                 std::string_view manufacturer, std::string_view model, std::string_view model_number,
                                 std::string_view transport_state, std::string_view strategy, std::string_view error,
                                 const nlohmann::json* renderer_fetch) {
  nlohmann::json data = {{"renderer_id", renderer_id},       {"renderer_name", renderer_name},
                         {"transport_state", transport_state}, {"strategy", strategy},
                         {"error", error},                   {"ctx", build_info::fleet_beacon_context()}};
  if (const auto fixture = stream_rejected_fixture_for(manufacturer, model, model_number)) {
    data["fixture_device_label"] = fixture->label;
    if (fixture->snapshot_id) data["snapshot_id"] = *fixture->snapshot_id;
  }
  if (renderer_fetch != nullptr) data["renderer_fetch"] = *renderer_fetch;
  CORVANE_LOG_WARN(kTarget, "[BoundaryMachine] stream_rejected family={} renderer={} state={} strategy={}",
                   family_name(BoundaryFamily::StreamRejected), renderer_id, transport_state, strategy);
  diagnostic_log::log("warn", "transport", "stream_rejected", data);
}

}  // namespace corvane::boundary_machine
