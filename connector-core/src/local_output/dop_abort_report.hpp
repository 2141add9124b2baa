#pragma once
// The abort report of the exclusive DoP path: when a DoP open fails at one of its gates (the
// device's formats, its initialisation, its readback), what the device was asked and what it
// answered goes to the log and the diagnostic events, and a fleet incident is reported for it.

#include <string_view>

#include "diagnostics/incident_outbox.hpp"
#include "local_output/audio_devices.hpp"
#include "local_output/dop_physical_format.hpp"

namespace corvane::exclusive_audio {

inline constexpr std::string_view kGatePhysicalFormat = "physical_format";
inline constexpr std::string_view kGateInitialize = "initialize";
inline constexpr std::string_view kGateReadback = "readback";
inline constexpr std::string_view kGateHog = "hog";

// Never fails; call it before the failure's text goes back to the caller, with the device
// released (its hardware formats are probed again for the report). The incident goes to
// `incidents` when given; `attempt` is the physical-format pass that took a format, when one did.
void report_dop_abort(platform::audio_output::AudioOutputs& outputs, std::string_view gate,
                      const audio_devices::DeviceIdentity& device, std::string_view detail,
                      incident_reports::IncidentOutbox* incidents, const DopPhysicalFormatAttempt* attempt = nullptr);

}  // namespace corvane::exclusive_audio
