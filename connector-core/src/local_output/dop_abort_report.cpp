#include "local_output/dop_abort_report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_output/device_formats.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::exclusive_audio {
namespace {

constexpr std::string_view kTarget = "exclusive_audio";

}  // namespace

void report_dop_abort(platform::audio_output::AudioOutputs& outputs, std::string_view gate,
                      const audio_devices::DeviceIdentity& device, std::string_view detail,
                      incident_reports::IncidentOutbox* incidents, const DopPhysicalFormatAttempt* attempt) {
  CORVANE_LOG_ERROR(kTarget, "[ExclusiveAudio] DoP abort gate={} dac_name=\"{}\" device=\"{}\" uid=\"{}\" detail={}",
                    gate, device.name, device.name, device.uid, detail);
  nlohmann::json data = {{"device_name", device.name},
                         {"device_uid", device.uid},
                         {"gate", gate},
                         {"detail", detail},
                         {"target_stream_id", nullptr},
                         {"output_stream_ids", nullptr},
                         {"physical_format_set_attempts", nullptr},
                         {"hardware_formats", nullptr},
                         {"hardware_source", nullptr}};
  if (attempt) {
    nlohmann::json sets = nlohmann::json::array();
    for (const auto& set : attempt->set_attempts) {
      sets.push_back({{"stream_id", set.stream_id}, {"status", set.status}, {"status_label", set.status_label}});
    }
    data["target_stream_id"] = attempt->target_stream_id;
    data["output_stream_ids"] = attempt->output_stream_ids;
    data["physical_format_set_attempts"] = std::move(sets);
  }
  if (auto hardware = audio_devices::get_device_hardware_formats(outputs, device.name)) {
    const nlohmann::json info = audio_devices::to_json(*hardware);
    data["hardware_formats"] = info.value("formats", nlohmann::json::array());
    data["hardware_source"] = hardware->source;
  }
  diagnostic_log::log("error", "exclusive", fmt::format("ALSA DoP abort gate={} on \"{}\"", gate, device.name),
                      data);
  if (incidents) {
    incidents->schedule_incident_snapshot_for_device(
        gate == kGateHog ? "exclusive_hog_unavailable" : "exclusive_init_failed", device.uid);
  }
}

}  // namespace corvane::exclusive_audio
