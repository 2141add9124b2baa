#include "model/stream_rejected_devices.hpp"

#include <array>
#include <string>

#include "common/ascii.hpp"

namespace corvane::stream_rejected_devices {
namespace {

constexpr std::array<StreamRejectedFixture, 6> kRejectingFixtures = {{
    {"WiiM Pro Plus-4F2A", "m3c9a1f0e7b25d4a8", kLinkplayManufacturer, "WiiM Pro Plus", "WiiM Pro Plus-4F2A"},
    {"WiiM Ultra-91C3", "m07e4b2d9c1a6f358", kLinkplayManufacturer, "WiiM Ultra", "WiiM Ultra-91C3"},
    {"WiiM Ultra-D05E", "m5b8f3a20e9c7d164", kLinkplayManufacturer, "WiiM Ultra", "WiiM Ultra-D05E"},
    {"Denon Home 150", std::nullopt, "Denon", "Denon Home 150", "Denon Home 150"},
    {"BeoPlay A9", "m9d2e6c4b1f08a737", "Bang & Olufsen", "BeoPlay A9", "BeoPlay A9"},
    {"Playmaker", "me1a7c5f3b6d2094c", "Bang & Olufsen", "Playmaker", "Playmaker"},
}};

struct LoaderTriple {
  std::string_view manufacturer, model, model_number;
};

constexpr std::array<LoaderTriple, 3> kTransitioningLoaders = {{{"Linkplay", "ARIES G1", "ARIES G1"},
                                                               {"Linkplay", "Aries G2.1", "Aries G2.1"},
                                                               {"Signalyst", "SignalystHQPlayer6", "HQPlayer 6"}}};

bool has_piece(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

}  // namespace

std::span<const StreamRejectedFixture> stream_rejected_fixtures() { return kRejectingFixtures; }

bool device_triple_matches_fixture(std::string_view, std::string_view model, std::string_view model_number,
                                   std::string_view, std::string_view fixture_model,
                                   std::string_view fixture_model_number) {
  const auto device_model = ascii::lower(model);
  const auto device_number = ascii::lower(model_number);
  const auto wanted_model = ascii::lower(fixture_model);
  const auto wanted_number = ascii::lower(fixture_model_number);
  return has_piece(device_number, wanted_model) || has_piece(device_number, wanted_number) ||
         has_piece(device_model, wanted_model);
}

std::optional<StreamRejectedFixture> stream_rejected_fixture_for(std::string_view manufacturer, std::string_view model,
                                                                 std::string_view model_number) {
  for (const auto& fixture : kRejectingFixtures) {
    if (ascii::iequals(model_number, fixture.model_number)) return fixture;
  }
  for (const auto& fixture : kRejectingFixtures) {
    if (device_triple_matches_fixture(manufacturer, model, model_number, fixture.manufacturer, fixture.model,
                                      fixture.model_number)) {
      return fixture;
    }
  }
  if (ascii::iequals(manufacturer, kLinkplayManufacturer)) return kRejectingFixtures[0];
  return std::nullopt;
}

bool is_stream_rejected_manufacturer(std::string_view manufacturer, std::string_view model,
                                     std::string_view model_number) {
  if (ascii::iequals(manufacturer, kLinkplayManufacturer)) return true;
  if (const auto fixture = stream_rejected_fixture_for(manufacturer, model, model_number);
      fixture && fixture->manufacturer != kLinkplayManufacturer) {
    return true;
  }
  return has_piece(ascii::lower(manufacturer), "denon") &&
         (has_piece(ascii::lower(model), "denon home") || has_piece(ascii::lower(model_number), "denon home"));
}

bool is_timer_position_lag_device(std::string_view manufacturer, std::string_view model,
                                  std::string_view model_number) {
  return device_triple_matches_fixture(manufacturer, model, model_number, "Matrix", "TT-1", "TT-1");
}

bool is_transitioning_loader(std::string_view manufacturer, std::string_view model, std::string_view model_number) {
  for (const auto& loader : kTransitioningLoaders) {
    if (device_triple_matches_fixture(manufacturer, model, model_number, loader.manufacturer, loader.model,
                                      loader.model_number)) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane::stream_rejected_devices
