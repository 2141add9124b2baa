#include "local_output/macos_dop_stream.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "local_output/hog_gate.hpp"

namespace corvane::macos_dop_stream {
namespace {

namespace ao = platform::audio_output;

std::string joined(const std::vector<AsbdView>& views) {
  if (views.empty()) return "none";
  std::string text;
  for (const auto& view : views) text += (text.empty() ? "" : " | ") + view.format_line();
  return text;
}

bool same_layout(const AsbdView& a, const AsbdView& b) {
  return a.format_id == b.format_id && a.flags == b.flags && a.bytes_per_frame == b.bytes_per_frame &&
         a.bits_per_channel == b.bits_per_channel && a.channels_per_frame == b.channels_per_frame;
}

}  // namespace

std::string PropertyAddress::format_line() const {
  return fmt::format("selector='{}' (0x{:08x}) scope='{}' (0x{:08x}) element={}", selector_name, selector, scope_name,
                     scope, element);
}

PropertyAddress physical_format_address(std::uint32_t stream_id) {
  return {"FORMAT", alsa::kHwParamFormat, "playback", alsa::kStreamPlayback, stream_id};
}

AsbdView AsbdView::of(ao::SampleFormat format, double rate, std::uint32_t channels) {
  AsbdView view;
  view.sample_rate = rate;
  view.format = format;
  view.format_id = alsa::format_code(format);
  view.channels_per_frame = channels;
  view.frames_per_packet = 1;
  const std::uint32_t width = alsa::bytes_per_sample(format);
  view.bytes_per_frame = width * std::max<std::uint32_t>(1, channels);
  view.bytes_per_packet = view.bytes_per_frame;
  view.bits_per_channel = width * 8;
  switch (format) {
    case ao::SampleFormat::FLOAT_LE: view.flags = kFlagFloat | kFlagPacked; break;
    case ao::SampleFormat::S32_LE: view.flags = kFlagSignedInteger | kFlagPacked | kFlagAlignedHigh; break;
    case ao::SampleFormat::DSD_U32_BE: view.flags = kFlagPacked; break;
    default: view.flags = kFlagSignedInteger | kFlagPacked; break;
  }
  return view;
}

bool AsbdView::is_integer_pcm() const {
  return format != ao::SampleFormat::DSD_U32_BE && (flags & kFlagFloat) == 0 && (flags & kFlagSignedInteger) != 0;
}

std::string AsbdView::format_line() const {
  return fmt::format("rate={} format_id='{}' (0x{:08x}) flags=0x{:x} bpp={} fpp={} bpf={} ch={} bits={} reserved={}",
                     sample_rate, alsa::format_name(format), format_id, flags, bytes_per_packet, frames_per_packet,
                     bytes_per_frame, channels_per_frame, bits_per_channel, reserved);
}

std::string format_advertised_entry(std::uint32_t stream_id, const std::vector<AsbdView>& views) {
  return fmt::format("stream {}: [{}]", stream_id, joined(views));
}

std::string format_advertised_formats(const AdvertisedFormats& advertised) {
  if (advertised.empty()) return "none";
  std::string text;
  for (const auto& [stream, views] : advertised) {
    text += (text.empty() ? "" : "; ") + format_advertised_entry(stream, views);
  }
  return text;
}

std::vector<DopStreamCandidate> collect_dop_stream_candidates(const AdvertisedFormats& advertised,
                                                              const std::vector<audio_devices::HardwareFormat>& hardware,
                                                              std::uint32_t channels, std::uint32_t carrier_rate) {
  std::vector<DopStreamCandidate> candidates;
  const auto hardware_has = [&](std::uint32_t bits) {
    return std::any_of(hardware.begin(), hardware.end(), [&](const audio_devices::HardwareFormat& entry) {
      return entry.format_type == "pcm" && std::abs(entry.sample_rate - carrier_rate) < 1 && entry.bit_depth == bits;
    });
  };
  for (const auto& [stream, views] : advertised) {
    for (const auto& view : views) {
      if (view.channels_per_frame != channels && view.channels_per_frame != 1) continue;
      if (std::abs(view.sample_rate - carrier_rate) >= 1 || !view.is_integer_pcm()) continue;
      const std::uint32_t frame_channels = std::max<std::uint32_t>(1, view.channels_per_frame);
      std::uint32_t rank = 0;
      if (view.bits_per_channel == 24 && view.bytes_per_frame == 3 * frame_channels) {
        rank = 0;
      } else if (view.bits_per_channel == 32 && view.bytes_per_frame == 4 * frame_channels) {
        rank = 1;
      } else {
        continue;
      }
      // The hardware list tells a format's significant bits (24 for S24_LE's 32-bit word).
      if (!hardware_has(alsa::significant_bits(view.format))) continue;
      candidates.push_back({view, stream, rank});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::pair(a.rank, a.stream_id) < std::pair(b.rank, b.stream_id);
  });
  return candidates;
}

WalkPlan build_physical_format_walk_plan(const std::vector<std::uint32_t>& output_stream_ids,
                                         const std::vector<DopStreamCandidate>& candidates) {
  WalkPlan plan;
  const auto add = [&](const DopStreamCandidate& candidate) {
    const bool repeat = std::any_of(plan.begin(), plan.end(), [&](const auto& entry) {
      return entry.first == candidate.stream_id && same_layout(entry.second, candidate.asbd);
    });
    if (!repeat) plan.emplace_back(candidate.stream_id, candidate.asbd);
  };
  for (const std::uint32_t stream : output_stream_ids) {
    for (const auto& candidate : candidates) {
      if (candidate.stream_id == stream) add(candidate);
    }
  }
  for (const auto& candidate : candidates) {
    if (std::find(output_stream_ids.begin(), output_stream_ids.end(), candidate.stream_id) == output_stream_ids.end()) {
      add(candidate);
    }
  }
  return plan;
}

std::string format_physical_format_attempt_log(std::string_view object_id, const PropertyAddress& address,
                                               const AsbdView& view, const std::vector<AsbdView>& advertised) {
  return fmt::format("[ExclusiveAudio] physical-format SET object_id={} {} asbd={{{}}} advertised=[{}]", object_id,
                     address.format_line(), view.format_line(), joined(advertised));
}

std::string format_physical_format_abort_detail(std::string_view device_id, std::string_view uid,
                                                const std::vector<std::uint32_t>& output_stream_ids,
                                                const std::vector<StreamSetAttempt>& attempts,
                                                const AdvertisedFormats& advertised) {
  std::string text = fmt::format("exclusive_physical_format: walked {} output stream(s) on device_id={} uid=\"{}\" "
                                 "(ALSA listed [{}])",
                                 attempts.size(), device_id, uid, fmt::join(output_stream_ids, ", "));
  if (!attempts.empty()) {
    text += " — attempts: ";
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      text += fmt::format("{}stream {} → {}", i == 0 ? "" : "; ", attempts[i].stream_id, attempts[i].status_label);
    }
  }
  const auto labelled = [&](std::string_view code) {
    return std::count_if(attempts.begin(), attempts.end(),
                         [&](const StreamSetAttempt& attempt) { return attempt.status_label.starts_with(code); });
  };
  const auto stale = static_cast<std::size_t>(labelled("ENODEV") + labelled("ENXIO") + labelled("EBADFD"));
  if (!attempts.empty() && stale == attempts.size()) {
    text += ". The device answered as gone (ENODEV) on every stream — its PCM sub-device went away between the "
            "format enumeration and the hw_params set (see the physical-format SET log).";
  } else if (stale > 0) {
    text += ". Some streams answered as gone (ENODEV) at the hw_params set.";
  } else if (labelled("EINVAL") > 0) {
    text += ". ALSA rejected the format as an unsupported hardware configuration (EINVAL).";
  }
  text += " Advertised physical formats: " + format_advertised_formats(advertised) + ".";
  return text;
}

}  // namespace corvane::macos_dop_stream
