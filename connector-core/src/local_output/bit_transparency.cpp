#include "local_output/bit_transparency.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/dop_encoder.hpp"

namespace corvane::local_output {
namespace {

std::int64_t scaled(float sample, double scale) {
  if (std::isnan(sample)) return 0;
  const double value = static_cast<double>(sample) * scale;
  // Half away from zero, the producers' integers come back exactly.
  return static_cast<std::int64_t>(value + (value >= 0 ? 0.49999997 : -0.49999997));
}

std::int64_t clamp_bits(std::int64_t value, unsigned bits) {
  const std::int64_t high = (std::int64_t{1} << (bits - 1)) - 1;
  return std::clamp(value, -high - 1, high);
}

void put_le(std::uint8_t* out, std::uint32_t word, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

bool holds(const platform::audio_output::AcceptedFormat& accepted, std::uint32_t rate, unsigned channels) {
  return std::find(accepted.rates.begin(), accepted.rates.end(), rate) != accepted.rates.end() &&
         channels >= accepted.min_channels && channels <= accepted.max_channels;
}

}  // namespace

void write_device_samples(std::span<const float> samples, SampleFormat format, std::span<std::uint8_t> out) {
  const unsigned width = alsa::bytes_per_sample(format);
  const std::size_t count = std::min(samples.size(), out.size() / width);
  std::uint8_t* next = out.data();
  for (std::size_t i = 0; i < count; ++i, next += width) {
    const float sample = samples[i];
    switch (format) {
      case SampleFormat::S16_LE: put_le(next, static_cast<std::uint32_t>(clamp_bits(scaled(sample, 32768.0), 16)), 2); break;
      case SampleFormat::S24_3LE:
        put_le(next, static_cast<std::uint32_t>(clamp_bits(scaled(sample, 8388608.0), 24)), 3);
        break;
      case SampleFormat::S24_LE:
        put_le(next, static_cast<std::uint32_t>(clamp_bits(scaled(sample, 8388608.0), 24)), 4);
        break;
      case SampleFormat::S32_LE:
        put_le(next, static_cast<std::uint32_t>(clamp_bits(scaled(sample, 2147483648.0), 32)), 4);
        break;
      case SampleFormat::FLOAT_LE: std::memcpy(next, &sample, 4); break;
      case SampleFormat::DSD_U32_BE: put_le(next, 0, 4); break;  // never played
    }
  }
  std::memset(next, 0, out.size() - count * width);
}

std::optional<SampleFormat> choose_pcm_format(std::span<const platform::audio_output::AcceptedFormat> accepted,
                                              unsigned bits, std::uint32_t rate, unsigned channels) {
  // Integer formats by width; S24_LE (24 bits in the low part of 32) after packed 24.
  constexpr SampleFormat kByWidth[] = {SampleFormat::S16_LE, SampleFormat::S24_3LE, SampleFormat::S24_LE,
                                       SampleFormat::S32_LE};
  std::optional<SampleFormat> widest;
  for (const SampleFormat format : kByWidth) {
    for (const auto& entry : accepted) {
      if (entry.format != format || !holds(entry, rate, channels)) continue;
      if (alsa::significant_bits(format) >= bits) return format;
      widest = format;
    }
  }
  return widest;
}

void fill_dop_idle(std::span<float> samples, unsigned channels, std::uint8_t& next_marker) {
  const unsigned step = std::max(1U, channels);
  for (std::size_t frame = 0; frame + step <= samples.size(); frame += step) {
    std::int32_t word = (static_cast<std::int32_t>(next_marker) << 16) | 0x6969;
    if ((word & 0x800000) != 0) word -= 0x1000000;
    for (unsigned channel = 0; channel < step; ++channel) samples[frame + channel] = static_cast<float>(word) / 8388608.0F;
    next_marker = next_marker == dop_encoder::kFirstMarker ? dop_encoder::kSecondMarker : dop_encoder::kFirstMarker;
  }
}

std::uint8_t dop_marker_of(float sample) {
  const auto word = static_cast<std::int32_t>(scaled(sample, 8388608.0));
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(word) >> 16) & 0xFF);
}

}  // namespace corvane::local_output
