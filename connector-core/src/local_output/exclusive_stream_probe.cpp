#include "local_output/exclusive_stream_probe.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/ffmpeg/ffmpeg.hpp"
#include "local_output/sample_producers.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::local_output {
namespace {

constexpr std::string_view kExclusiveStreamProbeTarget = "corvane_connector_core::exclusive_stream_probe";

std::string_view probe_hint(std::string_view name) {
  if (name.find("flac") != std::string_view::npos) return "flac";
  if (name.find(".mp3") != std::string_view::npos || name.find("mpeg") != std::string_view::npos) return "mp3";
  if (name.find(".wav") != std::string_view::npos) return "wav";
  if (name.find(".aac") != std::string_view::npos || name.find("m4a") != std::string_view::npos) return "aac";
  return {};
}

}  // namespace

Result<PcmStreamProbe> probe_pcm_from_bytes(std::span<const std::uint8_t> prefix, std::string_view name_hint) {
  if (prefix.empty()) return Error("empty probe buffer");
  auto decoder = ffmpeg::AudioDecoder::open_bytes(prefix, probe_hint(name_hint));
  if (!decoder) {
    if (decoder.error().code == ffmpeg::kNoAudioTrack) return Error("No audio track in probe buffer");
    return Error("Probe: " + decoder.error().message);
  }
  const auto& track = (*decoder)->track();
  if (!track.sample_rate) return Error("Probe missing sample_rate");
  PcmStreamProbe probe;
  probe.sample_rate = *track.sample_rate;
  probe.channels = track.channels.value_or(2);
  if (track.bits_per_raw_sample > 0) {
    probe.bit_depth = static_cast<std::uint32_t>(track.bits_per_raw_sample);
  } else if (track.codec_name == "mp3" || track.codec_name == "mp3float") {
    probe.bit_depth = 16;
  } else if (track.codec_name.starts_with("pcm_s16")) {
    probe.bit_depth = 16;
  } else if (track.codec_name.starts_with("pcm_s24")) {
    probe.bit_depth = 24;
  } else {
    return Error("Probe missing bits_per_sample");
  }
  return probe;
}

std::pair<std::uint32_t, std::uint32_t> reconcile_open_pcm_format(std::string_view url, std::uint32_t rate,
                                                                  std::uint32_t bits, const PcmStreamProbe& probe) {
  const std::string_view shown = cut_for_log(url);
  if (rate == probe.sample_rate && bits == probe.bit_depth) {
    CORVANE_LOG_INFO(kExclusiveStreamProbeTarget, "[ExclusiveStreamProbe] caller hint matches probe rate={} bits={} for {}", rate, bits,
                     shown);
  } else {
    CORVANE_LOG_WARN(kExclusiveStreamProbeTarget, "[ExclusiveStreamProbe] ignoring caller hint rate={} bits={} — probed {} rate={} bits={} ch={}",
                     rate, bits, shown, probe.sample_rate, probe.bit_depth, probe.channels);
  }
  return {probe.sample_rate, probe.bit_depth};
}

std::optional<DeviceFormat> ExclusiveOpenMemory::last_format_for_device(std::string_view device_key) const {
  std::lock_guard lock(mutex_);
  const auto found = last_format_.find(device_key);
  if (found == last_format_.end()) return std::nullopt;
  return found->second;
}

void ExclusiveOpenMemory::record_device_format(std::string_view device_key, std::uint32_t rate, std::uint32_t bits) {
  std::lock_guard lock(mutex_);
  last_format_.insert_or_assign(std::string(device_key), DeviceFormat{rate, bits});
}

void ExclusiveOpenMemory::stage_shared_fallback_report(bool format_changed, std::uint32_t rate, std::uint32_t bits) {
  std::lock_guard lock(mutex_);
  pending_ = ExclusiveOpenReport{rate, bits, format_changed, true};
}

std::optional<ExclusiveOpenReport> ExclusiveOpenMemory::take_pending_open_report() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

std::string open_report_json(const ExclusiveOpenReport& report) {
  return nlohmann::json{{"sampleRate", report.sample_rate},
                        {"bitDepth", report.bit_depth},
                        {"formatTransition", report.format_changed},
                        {"sharedFallback", report.shared_fallback}}
      .dump();
}

nlohmann::json exclusive_fallback_shared_payload(std::string_view device_id, std::uint32_t source_rate,
                                                 std::uint32_t mix_rate, std::string_view reason) {
  return {{"event", "exclusive_fallback_shared"},
          {"device_id", device_id},
          {"source_rate", source_rate},
          {"mix_rate", mix_rate},
          {"reason", reason}};
}

void emit_exclusive_fallback_shared_beacon(std::string_view device_id, std::uint32_t source_rate,
                                           std::uint32_t mix_rate, std::string_view reason) {
  CORVANE_LOG_INFO(kExclusiveStreamProbeTarget, "[ExclusiveAudioWin] exclusive_fallback_shared device=\"{}\" source_rate={} mix_rate={} reason={}",
                   device_id, source_rate, mix_rate, reason);
  diagnostic_log::log("warn", "exclusive", "exclusive_fallback_shared",
                      exclusive_fallback_shared_payload(device_id, source_rate, mix_rate, reason));
}

}  // namespace corvane::local_output
