#include "local_output/dop_physical_format.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "local_output/device_formats.hpp"
#include "local_output/exclusive_macos_open.hpp"
#include "local_output/hog_gate.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::exclusive_audio {
namespace {

namespace ao = platform::audio_output;
namespace dop = macos_dop_stream;

constexpr std::string_view kPhysicalFormatTarget = "corvane_connector_core::exclusive_audio";

// The set found the stream gone (the device re-created or lost it): worth a re-enumeration.
bool is_stale_stream(int status) { return status == -ENODEV || status == -ENXIO || status == -EBADFD; }
// The stream has no such parameter to set.
bool is_unknown_property(int status) { return status == -ENOENT || status == -ENOSYS; }

std::string not_mappable(const dop::AsbdView& view) {
  return fmt::format("exclusive_format_unsupported: negotiated ASBD not mappable (bits={}, bpf={})",
                     view.bits_per_channel, view.bytes_per_frame);
}

void report_failed_set(ao::DeviceHandle& device, const audio_devices::DeviceIdentity& identity, std::uint32_t stream,
                       int status) {
  const std::string label = hog_gate::os_status_label(status);
  const auto current = output_stream_ids(device);
  // A handle plays one way only: its stream is an output. It tells no class of its own.
  CORVANE_LOG_WARN(kPhysicalFormatTarget,
                   "[ExclusiveAudio] physical format SET {} on stream {} — object class={} direction={} device_id={} "
                   "current_output_streams=[{}]",
                   label, stream, "unknown", "output", identity.device.address, fmt::join(current, ", "));
  diagnostic_log::log("warn", "exclusive", "DoP physical format SET failed",
                      nlohmann::json{{"device_id", identity.device.address},
                                     {"failed_stream_id", stream},
                                     {"status", static_cast<std::uint32_t>(status)},
                                     {"status_label", label},
                                     {"property_address", dop::physical_format_address(stream).format_line()},
                                     {"object_class_fourcc", nullptr},
                                     {"stream_direction", 0},
                                     {"stream_direction_label", "output"},
                                     {"current_output_stream_ids", current}});
}

}  // namespace

std::optional<std::string_view> render_format_label(const dop::AsbdView& view) {
  if (!view.is_integer_pcm()) return std::nullopt;
  const std::uint32_t channels = std::max<std::uint32_t>(1, view.channels_per_frame);
  if (view.bits_per_channel == 24 && view.bytes_per_frame == 3 * channels) return "int24-packed";
  if (view.bits_per_channel == 32 && view.bytes_per_frame == 4 * channels) {
    return (view.flags & dop::kFlagAlignedHigh) != 0 ? "int24-in32" : "int32";
  }
  return std::nullopt;
}

std::vector<std::uint32_t> output_stream_ids(ao::DeviceHandle& device) { return {device.stream_id()}; }

Result<DopFormatNegotiation> negotiate_dop_integer_format_on_device(ao::DeviceHandle& device,
                                                                    const audio_devices::DeviceIdentity& identity,
                                                                    std::uint32_t carrier_rate, std::uint32_t channels) {
  CORVANE_LOG_INFO(kPhysicalFormatTarget,
                   "[ExclusiveAudio] negotiate_dop_integer_format device_id={} device=\"{}\" carrier_rate={} channels={}",
                   identity.device.address, identity.name, carrier_rate, channels);
  // The device is held: its hardware list is read from the hold, not from a probe's own open.
  const auto accepted = device.accepted_formats();
  const auto hardware = audio_devices::reduce_hardware_formats(accepted, 0, "resolved id=" + identity.uid);
  DopFormatNegotiation negotiation;
  negotiation.output_stream_ids = output_stream_ids(device);
  for (const std::uint32_t stream : negotiation.output_stream_ids) {
    std::vector<dop::AsbdView> views;
    for (const auto& entry : accepted) {
      if (channels < entry.min_channels || channels > entry.max_channels) continue;
      for (const std::uint32_t rate : entry.rates) views.push_back(dop::AsbdView::of(entry.format, rate, channels));
    }
    if (logging::enabled(logging::Level::Info, kPhysicalFormatTarget)) {
      std::string lines;
      for (const auto& view : views) lines += (lines.empty() ? "" : " | ") + view.format_line();
      CORVANE_LOG_INFO(kPhysicalFormatTarget, "[ExclusiveAudio] stream {} advertised physical formats: [{}]", stream, lines);
    }
    negotiation.advertised.emplace_back(stream, std::move(views));
  }
  negotiation.candidates =
      dop::collect_dop_stream_candidates(negotiation.advertised, hardware.formats, channels, carrier_rate);
  if (negotiation.candidates.empty()) {
    return Error(fmt::format(
        "exclusive_format_unsupported: no integer PCM format at {}Hz listed for DoP (hardware formats: {}; advertised: {})",
        carrier_rate, hardware.formats.size(), dop::format_advertised_formats(negotiation.advertised)));
  }
  const auto& first = negotiation.candidates.front();
  const auto label = render_format_label(first.asbd);
  if (!label) return Error(not_mappable(first.asbd));
  negotiation.chosen = first.asbd;
  negotiation.chosen_stream_id = first.stream_id;
  negotiation.sample_format = std::string(*label);
  return negotiation;
}

Result<DopFormatSet> try_physical_format_walk(ao::DeviceHandle& device, const audio_devices::DeviceIdentity& identity,
                                              const DopFormatNegotiation& negotiation, std::uint32_t carrier_rate,
                                              std::vector<dop::StreamSetAttempt>& attempts) {
  const auto plan = dop::build_physical_format_walk_plan(negotiation.output_stream_ids, negotiation.candidates);
  for (const auto& [stream, view] : plan) {
    const std::vector<dop::AsbdView>* advertised = nullptr;
    for (const auto& [listed, views] : negotiation.advertised) {
      if (listed == stream) advertised = &views;
    }
    CORVANE_LOG_INFO(kPhysicalFormatTarget, "{} has_property={} settable={} (is_settable_status={})",
                     dop::format_physical_format_attempt_log(identity.device.address,
                                                             dop::physical_format_address(stream), view,
                                                             advertised ? *advertised : std::vector<dop::AsbdView>{}),
                     1, 1, 0);
    int status = 0;
    std::string failed_step;
    const auto step_log = exclusive_macos_open::step_trace();
    const auto set = device.configure({view.format, carrier_rate, view.channels_per_frame},
                                      [&](std::string_view step, int answered) {
                                        step_log(step, answered);
                                        if (answered != 0 && status == 0) {
                                          status = answered;
                                          failed_step = step;
                                        }
                                      });
    if (set) {
      const auto label = render_format_label(view);
      if (!label) return Error(not_mappable(view));
      return DopFormatSet{view, stream, std::string(*label), {}};
    }
    if (status == 0) status = -EIO;  // refused without a step telling why
    if (failed_step == "snd_pcm_prepare") {
      return Error("Failed to prepare the PCM (error " + hog_gate::os_status_label(status) + ")",
                   std::string(kPrepareFailed));
    }
    if (is_stale_stream(status) || is_unknown_property(status)) report_failed_set(device, identity, stream, status);
    attempts.push_back({hog_gate::os_status_label(status), stream, status});
  }
  return Error(dop::format_physical_format_abort_detail(identity.device.address, identity.uid,
                                                        negotiation.output_stream_ids, attempts,
                                                        negotiation.advertised));
}

Result<DopFormatSet> set_dop_physical_format_with_retry(ao::DeviceHandle& device,
                                                        const audio_devices::DeviceIdentity& identity,
                                                        std::uint32_t carrier_rate, std::uint32_t channels) {
  auto negotiation = negotiate_dop_integer_format_on_device(device, identity, carrier_rate, channels);
  if (!negotiation) return std::move(negotiation).error();
  const std::uint32_t target = negotiation->chosen_stream_id;
  std::vector<dop::StreamSetAttempt> attempts;
  auto walked = try_physical_format_walk(device, identity, *negotiation, carrier_rate, attempts);
  const auto finish = [&](Result<DopFormatSet> result, const DopFormatNegotiation& pass) -> Result<DopFormatSet> {
    if (!result) return result;
    result->attempt = {pass.output_stream_ids, attempts, target};
    return result;
  };
  if (walked || walked.error().code == kPrepareFailed) return finish(std::move(walked), *negotiation);
  const bool stale = std::any_of(attempts.begin(), attempts.end(), [](const dop::StreamSetAttempt& attempt) {
    return is_stale_stream(attempt.status) || is_unknown_property(attempt.status);
  });
  if (!stale) return walked;
  CORVANE_LOG_WARN(kPhysicalFormatTarget,
                   "[ExclusiveAudio] physical format walk failed on device_id={} — re-enumerating output streams for "
                   "uid=\"{}\"",
                   identity.device.address, identity.uid);
  auto again = negotiate_dop_integer_format_on_device(device, identity, carrier_rate, channels);
  if (!again) return std::move(again).error();
  return finish(try_physical_format_walk(device, identity, *again, carrier_rate, attempts), *again);
}

}  // namespace corvane::exclusive_audio
