// The converting half of aiff_browser: full decode, downsample with its resampler, and FLAC.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "audio/aiff_browser.hpp"
#include "audio/decoded_pcm.hpp"
#include "audio/pcm_flac.hpp"
#include "common/fs.hpp"
#include "lib/ffmpeg/ffmpeg.hpp"
#include "logging/logging.hpp"

namespace corvane::aiff_browser {
namespace {

constexpr float kPi = 3.1415927f;
constexpr int kHalfWidth = 16;
constexpr std::size_t kReadFrames = 16 * 1024;

// The sample data of an uncompressed file, read in pieces of whole frames. The whole range is
// checked against the file first, so a file shorter than its COMM says fails before any output.
class PcmReader {
 public:
  static Result<std::unique_ptr<PcmReader>> open(const std::filesystem::path& path, const AiffPcmLayout& layout) {
    auto reader = std::unique_ptr<PcmReader>(new PcmReader(::open(path.c_str(), O_RDONLY | O_CLOEXEC), layout));
    if (reader->file_.get() < 0) return fail(fmt::format("open: {}", std::strerror(errno)));
    struct stat info {};
    if (::fstat(reader->file_.get(), &info) != 0) return fail(fmt::format("seek SSND: {}", std::strerror(errno)));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (layout.data_offset > size) return fail("seek SSND: offset past the end of the file");
    if (layout.data_len > size - layout.data_offset) return fail("read PCM: failed to fill whole buffer");
    return reader;
  }

  // The next frames (at most kReadFrames), little-endian; empty at the end.
  Result<std::span<std::uint8_t>> next() {
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(layout_.channels) * layout_.bytes_per_sample();
    const std::uint64_t remaining = layout_.data_len - position_;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kReadFrames * frame_bytes));
    buffer_.resize(count);
    std::size_t filled = 0;
    while (filled < count) {
      const ssize_t got = ::pread(file_.get(), buffer_.data() + filled, count - filled,
                                  static_cast<off_t>(layout_.data_offset + position_ + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(fmt::format("read PCM: {}", std::strerror(errno)));
      if (got == 0) return fail("read PCM: failed to fill whole buffer");
      filled += static_cast<std::size_t>(got);
    }
    position_ += count;
    if (layout_.coding == AiffSampleCoding::BigEndianPcm) swap_sample_bytes(buffer_, layout_.bytes_per_sample());
    return std::span<std::uint8_t>(buffer_);
  }

 private:
  PcmReader(int fd, const AiffPcmLayout& layout) : file_(fd), layout_(layout) {}
  fs::UniqueFd file_;
  AiffPcmLayout layout_;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// A little-endian sample of 1 to 4 bytes as a signed integer of its container width; AIFF
// stores samples signed and left-justified in their bytes at every depth.
std::int32_t container_sample(const std::uint8_t* at, unsigned width) {
  switch (width) {
    case 1: return static_cast<std::int8_t>(at[0]);
    case 2: return static_cast<std::int16_t>(at[0] | (at[1] << 8));
    case 3: return static_cast<std::int32_t>((static_cast<std::uint32_t>(at[0]) << 8) | (static_cast<std::uint32_t>(at[1]) << 16) |
                                             (static_cast<std::uint32_t>(at[2]) << 24)) >> 8;
    case 4:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                                        (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24));
    default: return 0;
  }
}

// Bits of the container a sample is scaled against: depths that are no multiple of 8 are
// left-justified in it.
int container_bits(unsigned width) { return width >= 4 ? 32 : static_cast<int>(width) * 8; }

float round_near_half_then_truncate(float value) { return std::trunc(value + (value >= 0 ? 0.49999997f : -0.49999997f)); }

std::int32_t saturate_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

StreamingResampler::StreamingResampler(std::uint32_t channels, std::uint32_t source_rate, std::uint32_t target_rate,
                                       std::uint64_t input_frames)
    : channels_(channels),
      source_rate_(source_rate),
      target_rate_(target_rate),
      input_frames_(input_frames),
      output_frames_(source_rate == 0 ? 0
                                      : (static_cast<std::uint64_t>(target_rate) * input_frames + source_rate - 1) /
                                            source_rate),
      cutoff_(target_rate < source_rate ? static_cast<float>(target_rate) / static_cast<float>(source_rate) : 1.0f) {}

void StreamingResampler::push(std::span<const float> interleaved, std::vector<float>& out) {
  buffer_.insert(buffer_.end(), interleaved.begin(), interleaved.end());
  emit_ready(false, out);
}

void StreamingResampler::finish(std::vector<float>& out) { emit_ready(true, out); }

void StreamingResampler::emit_ready(bool input_complete, std::vector<float>& out) {
  if (channels_ == 0) return;
  const double step = static_cast<double>(source_rate_) / static_cast<double>(target_rate_);
  while (next_output_ < output_frames_) {
    const double position = static_cast<double>(next_output_) * step;
    const double floored = std::floor(position);
    const std::int64_t base = floored >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                                : static_cast<std::int64_t>(floored);
    const std::uint64_t buffered_end = buffer_start_ + buffer_.size() / channels_;
    // The last input frame this output reaches, plus one.
    const std::uint64_t needed_end =
        base >= std::numeric_limits<std::int64_t>::max() - kHalfWidth
            ? input_frames_
            : std::min<std::uint64_t>(input_frames_, static_cast<std::uint64_t>(std::max<std::int64_t>(base + kHalfWidth + 1, 0)));
    if (!input_complete && buffered_end < needed_end) break;
    const float frac = static_cast<float>(position - static_cast<double>(base));
    if (frac != weights_frac_) {
      for (int w = -kHalfWidth; w <= kHalfWidth; ++w) {
        const float x = (static_cast<float>(w) - frac) * cutoff_;
        float weight = 0;
        if (std::abs(x) < 16.0f) {
          const float sinc = std::abs(x) < 1e-9f ? 1.0f : std::sin(kPi * x) / (kPi * x);
          const float window = (std::cos(kPi * x * 0.0625f) + 1.0f) * 0.5f;
          weight = window * sinc * cutoff_;
        }
        weights_[static_cast<std::size_t>(w + kHalfWidth)] = weight;
      }
      weights_frac_ = frac;
    }
    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
      float sum = 0;
      float weight_sum = 0;
      for (int w = -kHalfWidth; w <= kHalfWidth; ++w) {
        const std::int64_t frame = base + w;
        if (frame < 0 || static_cast<std::uint64_t>(frame) >= input_frames_) continue;
        if (static_cast<std::uint64_t>(frame) < buffer_start_ || static_cast<std::uint64_t>(frame) >= buffered_end) continue;
        const float weight = weights_[static_cast<std::size_t>(w + kHalfWidth)];
        sum += weight * buffer_[(static_cast<std::uint64_t>(frame) - buffer_start_) * channels_ + channel];
        weight_sum += weight;
      }
      out.push_back(weight_sum > 0 ? sum / weight_sum : 0.0f);
    }
    ++next_output_;
    // Frames no later output reaches are dropped.
    const std::int64_t keep_from = base - kHalfWidth;
    if (keep_from > static_cast<std::int64_t>(buffer_start_) + static_cast<std::int64_t>(kReadFrames)) {
      const std::uint64_t drop = static_cast<std::uint64_t>(keep_from) - buffer_start_;
      const std::uint64_t dropped = std::min<std::uint64_t>(drop, buffer_.size() / channels_);
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(dropped * channels_));
      buffer_start_ += dropped;
    }
  }
}

std::vector<float> resample_interleaved_f32(std::span<const float> samples, std::uint32_t channels,
                                            std::uint32_t source_rate, std::uint32_t target_rate) {
  if (samples.empty()) return {};
  if (channels == 0 || source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  StreamingResampler resampler(channels, source_rate, target_rate, samples.size() / channels);
  std::vector<float> out;
  resampler.push(samples.first(samples.size() / channels * channels), out);
  resampler.finish(out);
  return out;
}

Status decode_aiff_to_wav(const std::filesystem::path& path, audio::BodyWriter& out) {
  std::string hint = "aiff";
  if (path.has_extension()) {
    const std::string extension = path.extension().string().substr(1);
    if (!extension.empty()) hint = extension;
  }
  auto opened = ffmpeg::AudioDecoder::open_file(path, hint);
  if (!opened) {
    if (opened.error().code == ffmpeg::kNoAudioTrack) return fail("no audio track");
    return fail(fmt::format("probe: {}", opened.error().message));
  }
  ffmpeg::AudioDecoder& decoder = **opened;
  if (!decoder.track().sample_rate) return fail("missing sample rate");
  if (!decoder.track().channels) return fail("missing channels");
  if (auto codec = decoder.open_codec(); !codec) return fail(fmt::format("codec: {}", codec.error().message));
  decoded_pcm::DecodeOptions options;
  options.rounding = decoded_pcm::Rounding::NearHalfThenTruncate;
  options.skip_line = "[Proxy] AIFC decode skip: {}";
  return decoded_pcm::decode_to_wav16(decoder, {decoder.track().sample_rate, decoder.track().channels}, options, out);
}

Status downsample_aiff_pcm_to_wav(const std::filesystem::path& path, const AiffPcmLayout& layout,
                                  std::uint32_t target_rate, audio::BodyWriter& out) {
  if (layout.coding == AiffSampleCoding::Compressed) return fail("compressed AIFC cannot use PCM downsample path");
  if (target_rate >= layout.sample_rate) return fail("source rate already at or below target");
  const unsigned width = layout.bytes_per_sample();
  if (width == 0 || layout.channels == 0) return fail("invalid PCM layout");
  auto reader = PcmReader::open(path, layout);
  if (!reader) return std::move(reader).error();

  const std::uint64_t input_frames = layout.data_len / width / layout.channels;
  StreamingResampler resampler(layout.channels, layout.sample_rate, target_rate, input_frames);
  audio::WavFormat format;
  format.channels = layout.channels;
  format.sample_rate = target_rate;
  format.bits_per_sample = layout.bits;
  const std::uint64_t written_width = width <= 4 ? width : 0;
  auto header = audio::pcm_wav_header(format, resampler.output_frames() * layout.channels * written_width);
  if (!header) return std::move(header).error();
  if (auto written = out.write(*header); !written) return written;

  const int bits = container_bits(width);
  const double input_scale = std::ldexp(1.0, bits - 1);
  const float full_scale = static_cast<float>(bits >= 32 ? 2147483647.0 : std::ldexp(1.0, bits - 1) - 1.0);
  std::vector<float> input;
  std::vector<float> resampled;
  std::vector<std::uint8_t> bytes;
  const auto write_resampled = [&]() -> Status {
    bytes.clear();
    for (const float sample : resampled) {
      const float scaled = std::clamp(sample, -1.0f, 1.0f) * full_scale;
      const auto value = static_cast<std::uint32_t>(saturate_i32(round_near_half_then_truncate(scaled)));
      for (unsigned i = 0; i < written_width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // WAV takes 8-bit samples unsigned.
    if (written_width == 1) {
      for (auto& byte : bytes) byte ^= 0x80;
    }
    resampled.clear();
    return bytes.empty() ? Status() : out.write(bytes);
  };
  while (true) {
    auto piece = (*reader)->next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) break;
    input.resize(piece->size() / width);
    for (std::size_t i = 0; i < input.size(); ++i) {
      input[i] = static_cast<float>(static_cast<double>(container_sample(piece->data() + i * width, width)) / input_scale);
    }
    resampler.push(input, resampled);
    if (auto written = write_resampled(); !written) return written;
  }
  resampler.finish(resampled);
  return write_resampled();
}

Status aiff_to_flac(const std::filesystem::path& path, audio::BodyWriter& out) {
  auto layout = parse_aiff_pcm_layout(path);
  if (!layout) return std::move(layout).error();
  std::vector<std::int32_t> samples;
  if (layout->coding == AiffSampleCoding::Compressed) {
    auto opened = ffmpeg::AudioDecoder::open_file(path, path.has_extension() ? path.extension().string().substr(1) : "aiff");
    if (!opened) {
      if (opened.error().code == ffmpeg::kNoAudioTrack) return fail("no audio track");
      return fail(fmt::format("probe: {}", opened.error().message));
    }
    ffmpeg::AudioDecoder& decoder = **opened;
    const auto& track = decoder.track();
    if (!track.sample_rate) return fail("missing sample rate");
    if (!track.channels) return fail("missing channels");
    if (auto codec = decoder.open_codec(); !codec) return fail(fmt::format("codec: {}", codec.error().message));
    auto encoder = pcm_flac::start_encoder(pcm_flac::default_settings(*track.channels, 16, *track.sample_rate, 0),
                                           audio::sink_into(out));
    if (!encoder) return std::move(encoder).error();
    std::vector<std::int16_t> decoded;
    bool any = false;
    while (true) {
      auto next = decoder.next();
      if (!next) {
        if (ffmpeg::is_corrupt_packet(next.error())) {
          CORVANE_LOG_WARN("corvane_connector_core::proxy", "[Proxy] AIFC decode skip: {}", next.error().message);
          continue;
        }
        if (next.error().code == ffmpeg::kPacket) return fail(fmt::format("packet: {}", next.error().message));
        return fail(fmt::format("decode: {}", next.error().message));
      }
      if (*next == nullptr) break;
      const ffmpeg::DecodedAudio& audio = **next;
      if (audio.frames == 0 || audio.channels != *track.channels) continue;
      decoded.clear();
      decoded_pcm::append_i16(audio, decoded_pcm::Rounding::NearHalfThenTruncate, decoded);
      samples.assign(decoded.begin(), decoded.end());
      if (auto encoded = pcm_flac::encode(**encoder, samples); !encoded) return encoded;
      any = true;
    }
    if (!any) return fail("decode produced no PCM");
    return pcm_flac::finish(**encoder);
  }

  auto reader = PcmReader::open(path, *layout);
  if (!reader) return std::move(reader).error();
  const unsigned width = layout->bytes_per_sample();
  if (width > 4) return fail("invalid PCM parameters for FLAC encode");
  const unsigned encoded_bits = std::min<unsigned>(layout->bits, 24);
  // Left-justified samples come down to their own depth, and depths above 24 to 24 bits.
  const int shift = container_bits(width) - static_cast<int>(encoded_bits);
  auto encoder = pcm_flac::start_encoder(
      pcm_flac::default_settings(layout->channels, encoded_bits, layout->sample_rate, layout->frames),
      audio::sink_into(out));
  if (!encoder) return std::move(encoder).error();
  while (true) {
    auto piece = (*reader)->next();
    if (!piece) return std::move(piece).error();
    if (piece->empty()) break;
    samples.resize(piece->size() / width);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = container_sample(piece->data() + i * width, width) >> shift;
    if (auto encoded = pcm_flac::encode(**encoder, samples); !encoded) return encoded;
  }
  return pcm_flac::finish(**encoder);
}

}  // namespace corvane::aiff_browser
