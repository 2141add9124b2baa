#include "audio/decoded_pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "audio/wav_header.hpp"
#include "logging/logging.hpp"

namespace corvane::decoded_pcm {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::proxy";
constexpr std::size_t kFlushBytes = 256 * 1024;

template <typename T>
T read_sample(const std::uint8_t* plane, std::size_t index) {
  T value;
  std::memcpy(&value, plane + index * sizeof(T), sizeof(T));
  return value;
}

// Nearest integer, halves away from zero, without a library call: v − trunc(v) is exact.
inline float round_half_away(float value) {
  const float whole = std::trunc(value);
  const float rest = value - whole;
  if (rest >= 0.5f) return whole + 1.0f;
  if (rest <= -0.5f) return whole - 1.0f;
  return whole;
}

inline std::int16_t to_i16(float sample, Rounding rounding) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  // Within [-32767, 32767] after the clamp: no further saturation is needed.
  const float rounded = rounding == Rounding::HalfAwayFromZero
                            ? round_half_away(scaled)
                            : std::trunc(scaled + (scaled >= 0 ? 0.49999997f : -0.49999997f));
  return static_cast<std::int16_t>(rounded);
}

using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
using Shorts = std::int16_t __attribute__((vector_size(16)));

// Eight samples at once, exactly as to_i16 with halves rounded away from zero: the clamp keeps
// every value within [-32767, 32767], where truncation to an integer is exact and so is the
// remainder; NaN is taken to 0.
inline void eight_to_i16(const Floats& in, std::int16_t* out) {
  Floats value = in;
  const Floats one = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  const Floats half = one * 0.5f;
  value = value == value ? value : 0.0f * one;  // NaN is 0
  value = value < -one ? -one : value;
  value = value > one ? one : value;
  const Floats scaled = value * 32767.0f;
  Ints whole = __builtin_convertvector(scaled, Ints);
  const Floats rest = scaled - __builtin_convertvector(whole, Floats);
  whole -= rest >= half;  // a true comparison is -1
  whole += rest <= -half;
  const Shorts narrowed = __builtin_convertvector(whole, Shorts);
  std::memcpy(out, &narrowed, sizeof narrowed);
}

__attribute__((target_clones("avx2", "default"))) void floats_to_i16(const std::uint8_t* in, std::size_t count,
                                                                    std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Floats value;
    std::memcpy(&value, in + i * sizeof(float), sizeof value);
    eight_to_i16(value, out + i);
  }
  for (; i < count; ++i) out[i] = to_i16(read_sample<float>(in, i), Rounding::HalfAwayFromZero);
}

// 32-bit integers through their float: the conversion rounds as a cast does, and scaling by a
// power of two is exact.
__attribute__((target_clones("avx2", "default"))) void ints_to_i16(const std::uint8_t* in, std::size_t count,
                                                                  std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Ints value;
    std::memcpy(&value, in + i * sizeof(std::int32_t), sizeof value);
    eight_to_i16(__builtin_convertvector(value, Floats) * 0x1p-31f, out + i);
  }
  for (; i < count; ++i) {
    out[i] = to_i16(static_cast<float>(read_sample<std::int32_t>(in, i)) * 0x1p-31f, Rounding::HalfAwayFromZero);
  }
}

// Planes or one interleaved plane of floats or 32-bit integers, converted in runs of contiguous
// samples and then laid out by frame.
bool convert_fast(const ffmpeg::DecodedAudio& audio, std::int16_t* out) {
  const bool is_float = audio.format == ffmpeg::SampleFormat::F32;
  if (!is_float && audio.format != ffmpeg::SampleFormat::S32) return false;
  const auto convert_run = is_float ? floats_to_i16 : ints_to_i16;
  if (!audio.planar) {
    convert_run(audio.planes[0], audio.frames * audio.channels, out);
    return true;
  }
  thread_local std::vector<std::int16_t> shorts;
  shorts.resize(audio.frames);
  const unsigned channels = audio.channels;
  for (unsigned plane = 0; plane < channels; ++plane) {
    convert_run(audio.planes[plane], audio.frames, shorts.data());
    std::int16_t* at = out + plane;
    for (std::size_t frame = 0; frame < audio.frames; ++frame, at += channels) *at = shorts[frame];
  }
  return true;
}

// One sample type in, every frame and channel out, interleaved: the format is decided once per
// buffer, not per sample.
template <typename T, typename ToFloat>
void convert(const ffmpeg::DecodedAudio& audio, Rounding rounding, ToFloat to_float, std::int16_t* out) {
  const unsigned channels = audio.channels;
  if (audio.planar) {
    for (unsigned channel = 0; channel < channels; ++channel) {
      const std::uint8_t* plane = audio.planes[channel];
      for (std::size_t frame = 0; frame < audio.frames; ++frame) {
        out[frame * channels + channel] = to_i16(to_float(read_sample<T>(plane, frame)), rounding);
      }
    }
    return;
  }
  const std::uint8_t* plane = audio.planes[0];
  const std::size_t count = audio.frames * channels;
  for (std::size_t i = 0; i < count; ++i) out[i] = to_i16(to_float(read_sample<T>(plane, i)), rounding);
}

}  // namespace

void append_i16(const ffmpeg::DecodedAudio& audio, Rounding rounding, std::vector<std::int16_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + audio.frames * audio.channels);
  std::int16_t* at = out.data() + base;
  if (rounding == Rounding::HalfAwayFromZero && convert_fast(audio, at)) return;
  switch (audio.format) {
    case ffmpeg::SampleFormat::S16:
      if (!audio.planar) {
        std::memcpy(at, audio.planes[0], audio.frames * audio.channels * sizeof(std::int16_t));
        return;
      }
      for (unsigned channel = 0; channel < audio.channels; ++channel) {
        for (std::size_t frame = 0; frame < audio.frames; ++frame) {
          at[frame * audio.channels + channel] = read_sample<std::int16_t>(audio.planes[channel], frame);
        }
      }
      return;
    case ffmpeg::SampleFormat::U8:
      convert<std::uint8_t>(audio, rounding, [](std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) / 128.0f; }, at);
      return;
    case ffmpeg::SampleFormat::S32:
      // Scaling by a power of two is exact: this is the float nearest to v / 2^31.
      convert<std::int32_t>(audio, rounding, [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }, at);
      return;
    case ffmpeg::SampleFormat::S64:
      convert<std::int64_t>(audio, rounding, [](std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; }, at);
      return;
    case ffmpeg::SampleFormat::F32:
      convert<float>(audio, rounding, [](float v) { return v; }, at);
      return;
    case ffmpeg::SampleFormat::F64:
      convert<double>(audio, rounding, [](double v) { return static_cast<float>(v); }, at);
      return;
    case ffmpeg::SampleFormat::Unknown:
      std::fill(at, at + audio.frames * audio.channels, std::int16_t{0});
      return;
  }
}

Status decode_to_wav16(ffmpeg::AudioDecoder& decoder, WavParameters parameters, const DecodeOptions& options,
                       audio::BodyWriter& out) {
  const std::array<std::uint8_t, audio::kWavHeaderBytes> placeholder{};
  const std::uint64_t header_at = out.size();
  if (auto written = out.write(placeholder); !written) return written;
  std::vector<std::int16_t> samples;
  std::uint64_t data_bytes = 0;
  std::optional<unsigned> decoded_channels;
  std::optional<std::uint32_t> decoded_rate;
  const auto flush = [&]() -> Status {
    if (samples.empty()) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    auto written = out.write(std::span<const std::uint8_t>(bytes, samples.size() * sizeof(std::int16_t)));
    samples.clear();
    return written;
  };
  while (true) {
    auto next = decoder.next();
    if (!next) {
      if (ffmpeg::is_corrupt_packet(next.error())) {
        CORVANE_LOG_WARN(kTarget, "{}", fmt::format(fmt::runtime(options.skip_line), next.error().message));
        continue;
      }
      if (next.error().code == ffmpeg::kPacket) return fail(fmt::format("packet: {}", next.error().message));
      return fail(fmt::format("decode: {}", next.error().message));
    }
    const ffmpeg::DecodedAudio* audio = *next;
    if (audio == nullptr) break;
    if (audio->frames == 0 || audio->channels == 0) continue;
    if (options.fill_from_decoded) {
      if (!parameters.sample_rate && audio->sample_rate > 0) parameters.sample_rate = audio->sample_rate;
      if (!parameters.channels) parameters.channels = static_cast<std::uint16_t>(audio->channels);
    }
    if (!decoded_channels) decoded_channels = audio->channels;
    if (!decoded_rate && audio->sample_rate > 0) decoded_rate = audio->sample_rate;
    append_i16(*audio, options.rounding, samples);
    data_bytes += audio->frames * audio->channels * sizeof(std::int16_t);
    if (data_bytes > audio::kMaxWavDataBytes) {
      return fail(fmt::format("WAV body of more than {} bytes exceeds what a WAV header can describe (4 GiB)",
                              audio::kMaxWavDataBytes));
    }
    if (samples.size() * sizeof(std::int16_t) >= kFlushBytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (data_bytes == 0) return fail("decode produced no PCM");
  if (!parameters.sample_rate) return fail("missing sample rate");
  if (!parameters.channels) return fail("missing channels");
  audio::WavFormat format;
  // The header describes the samples as decoded: a stream whose decoder gives more channels
  // (parametric stereo) than its container says must not be read as the container's count.
  format.channels = static_cast<std::uint16_t>(decoded_channels.value_or(*parameters.channels));
  format.sample_rate = decoded_rate && *decoded_rate != *parameters.sample_rate && options.fill_from_decoded
                           ? *decoded_rate
                           : *parameters.sample_rate;
  format.bits_per_sample = 16;
  auto header = audio::pcm_wav_header(format, data_bytes);
  if (!header) return std::move(header).error();
  return out.overwrite(header_at, *header);
}

}  // namespace corvane::decoded_pcm
