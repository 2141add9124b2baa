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

float as_float(const ffmpeg::DecodedAudio& audio, std::size_t frame, unsigned channel) {
  const bool planar = audio.planar;
  const std::uint8_t* plane = audio.planes[planar ? channel : 0];
  const std::size_t index = planar ? frame : frame * audio.channels + channel;
  switch (audio.format) {
    case ffmpeg::SampleFormat::U8: return static_cast<float>(static_cast<int>(plane[index]) - 128) / 128.0f;
    case ffmpeg::SampleFormat::S16: return static_cast<float>(read_sample<std::int16_t>(plane, index)) / 32768.0f;
    case ffmpeg::SampleFormat::S32:
      return static_cast<float>(static_cast<double>(read_sample<std::int32_t>(plane, index)) / 2147483648.0);
    case ffmpeg::SampleFormat::S64:
      return static_cast<float>(static_cast<double>(read_sample<std::int64_t>(plane, index)) / 9223372036854775808.0);
    case ffmpeg::SampleFormat::F32: return read_sample<float>(plane, index);
    case ffmpeg::SampleFormat::F64: return static_cast<float>(read_sample<double>(plane, index));
    case ffmpeg::SampleFormat::Unknown: break;
  }
  return 0.0f;
}

std::int16_t to_i16(float sample, Rounding rounding) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  float rounded = 0;
  if (rounding == Rounding::HalfAwayFromZero) {
    rounded = std::round(scaled);
  } else {
    rounded = std::trunc(scaled + (scaled >= 0 ? 0.49999997f : -0.49999997f));
  }
  return static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
}

}  // namespace

void append_i16(const ffmpeg::DecodedAudio& audio, Rounding rounding, std::vector<std::int16_t>& out) {
  const std::size_t base = out.size();
  out.resize(base + audio.frames * audio.channels);
  std::int16_t* at = out.data() + base;
  if (audio.format == ffmpeg::SampleFormat::S16) {
    for (std::size_t frame = 0; frame < audio.frames; ++frame) {
      for (unsigned channel = 0; channel < audio.channels; ++channel) {
        const std::uint8_t* plane = audio.planes[audio.planar ? channel : 0];
        *at++ = read_sample<std::int16_t>(plane, audio.planar ? frame : frame * audio.channels + channel);
      }
    }
    return;
  }
  for (std::size_t frame = 0; frame < audio.frames; ++frame) {
    for (unsigned channel = 0; channel < audio.channels; ++channel) *at++ = to_i16(as_float(audio, frame, channel), rounding);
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
