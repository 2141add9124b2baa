#include "local_output/device_formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "local_output/audio_devices.hpp"
#include "local_output/hog_mode.hpp"

namespace corvane::audio_devices {
namespace {

namespace ao = platform::audio_output;

constexpr double kStandardRates[] = {8000,   11025,  16000,  22050,  32000,  44100,  48000, 88200,
                                     96000,  176400, 192000, 352800, 384000, 705600, 768000};

std::string shortest(double value) { return fmt::format("{}", value); }

}  // namespace

std::optional<std::string> dsd_rate_label(double dsd_rate) {
  if (dsd_rate == 2'822'400) return "DSD64";
  if (dsd_rate == 5'644'800) return "DSD128";
  if (dsd_rate == 11'289'600) return "DSD256";
  if (dsd_rate == 22'579'200) return "DSD512";
  return std::nullopt;
}

nlohmann::json to_json(const DeviceHardwareInfo& info) {
  nlohmann::ordered_json formats = nlohmann::ordered_json::array();
  for (const auto& format : info.formats) {
    nlohmann::ordered_json entry;
    entry["sample_rate"] = format.sample_rate;
    entry["bit_depth"] = format.bit_depth;
    entry["channels"] = format.channels;
    entry["format_type"] = format.format_type;
    if (format.dsd_rate) entry["dsd_rate"] = *format.dsd_rate;
    formats.push_back(std::move(entry));
  }
  nlohmann::ordered_json json;
  json["formats"] = std::move(formats);
  json["max_sample_rate"] = info.max_sample_rate;
  json["max_bit_depth"] = info.max_bit_depth;
  json["source"] = info.source;
  return nlohmann::json::parse(json.dump());
}

DeviceHardwareInfo reduce_hardware_formats(std::span<const ao::AcceptedFormat> accepted, double current_rate,
                                           std::string trace) {
  DeviceHardwareInfo info;
  std::vector<std::string> lines;
  if (!trace.empty()) lines.push_back(std::move(trace));
  std::string label;
  for (const auto& entry : accepted) {
    if (entry.format == ao::SampleFormat::FLOAT_LE) continue;
    const unsigned channels = std::clamp(entry.max_channels, 1U, 8U) == 1 ? 2 : std::clamp(entry.max_channels, 1U, 8U);
    const bool is_dsd = entry.format == ao::SampleFormat::DSD_U32_BE;
    std::size_t added = 0;
    for (const std::uint32_t rate : entry.rates) {
      HardwareFormat format;
      format.channels = channels;
      if (is_dsd) {
        // 32 DSD bits per word: the word rate times 32 is the DSD rate.
        format.sample_rate = static_cast<double>(rate) * 32;
        format.bit_depth = 1;
        format.format_type = "dsd_native";
        format.dsd_rate = dsd_rate_label(format.sample_rate);
      } else {
        if (rate < 8000 || rate > 768000) continue;
        format.sample_rate = rate;
        format.bit_depth = alsa::significant_bits(entry.format);
        info.max_sample_rate = std::max(info.max_sample_rate, format.sample_rate);
        info.max_bit_depth = std::max(info.max_bit_depth, format.bit_depth);
      }
      info.formats.push_back(std::move(format));
      ++added;
    }
    lines.push_back(fmt::format("{} => {} entries", alsa::format_name(entry.format), added));
    if (added > 0) label = "stream 0 hw_params";
  }
  if (info.formats.empty() && current_rate > 0) {
    lines.push_back("nsrt current_rate=" + shortest(current_rate));
    for (const double rate : kStandardRates) {
      if (rate <= current_rate + 1) info.formats.push_back({rate, 24, 2, "pcm", std::nullopt});
    }
    if (!info.formats.empty()) {
      info.max_bit_depth = 24;
      info.max_sample_rate = info.formats.back().sample_rate;
      label = "nsrt inferred from current " + shortest(current_rate) + "Hz";
    }
  }
  if (info.formats.empty()) {
    lines.push_back("all strategies failed, using UAC1 defaults");
    info.formats = {{44100, 16, 2, "pcm", std::nullopt}, {48000, 16, 2, "pcm", std::nullopt}};
    info.max_sample_rate = 48000;
    info.max_bit_depth = 16;
    label = "uac1_default";
  }
  std::stable_sort(info.formats.begin(), info.formats.end(), [](const auto& a, const auto& b) {
    if (a.sample_rate != b.sample_rate) return a.sample_rate < b.sample_rate;
    if (a.bit_depth != b.bit_depth) return a.bit_depth < b.bit_depth;
    return a.channels < b.channels;
  });
  std::vector<HardwareFormat> kept;
  for (auto& format : info.formats) {
    const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const HardwareFormat& earlier) {
      return std::abs(earlier.sample_rate - format.sample_rate) < 1 && earlier.bit_depth == format.bit_depth &&
             earlier.channels == format.channels;
    });
    if (!repeat) kept.push_back(std::move(format));
  }
  info.formats = std::move(kept);
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " | ") + line;
  info.source = label + " [" + joined + "]";
  return info;
}

Result<DeviceHardwareInfo> get_device_hardware_formats(ao::AudioOutputs& outputs, std::string_view identifier,
                                                       const HogHolds* holds) {
  auto identity = resolve_device_id(outputs, identifier);
  if (!identity) return Error("resolve_device_id failed: " + identity.error().message);
  std::string trace = "resolved id=" + identity->uid;
  std::vector<ao::AcceptedFormat> accepted;
  auto opened = outputs.open(identity->device);
  if (opened) {
    accepted = (*opened)->accepted_formats();
  } else {
    trace += " | open failed: " + opened.error().message;
  }
  const double current_rate = holds != nullptr ? nominal_rate_of(*holds, identity->uid) : 0;
  auto info = reduce_hardware_formats(accepted, current_rate, std::move(trace));
  std::fprintf(stderr, "[hw_formats] '%.*s' => %zu fmts, max=%sHz/%ubit %s\n", static_cast<int>(identifier.size()),
               identifier.data(), info.formats.size(), shortest(info.max_sample_rate).c_str(), info.max_bit_depth,
               info.source.substr(info.source.find('[')).c_str());
  return info;
}

}  // namespace corvane::audio_devices
