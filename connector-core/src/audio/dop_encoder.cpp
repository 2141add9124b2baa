#include "audio/dop_encoder.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::dop_encoder {

std::optional<std::int32_t> frame_bit(DopChannelState& state, bool bit) {
  state.accumulator = static_cast<std::uint16_t>((state.accumulator << 1) | (bit ? 1 : 0));
  if (++state.bit_count < 16) return std::nullopt;
  const std::uint32_t marker = state.marker_toggle == 0 ? kFirstMarker : kSecondMarker;
  const std::uint32_t word = (marker << 16) | state.accumulator;
  state.marker_toggle ^= 1;
  state.accumulator = 0;
  state.bit_count = 0;
  // Sign-extended from bit 23: the marker byte decides the sign.
  return static_cast<std::int32_t>(word << 8) >> 8;
}

DopFramer::DopFramer(std::uint32_t channels, std::uint64_t first_frame)
    : channels_(channels), frame_(first_frame), pending_(channels) {}

void DopFramer::push_wav24(dsd_demuxer::ChannelRuns runs, std::vector<std::uint8_t>& out) {
  if (runs.empty() || channels_ == 0) return;
  const std::size_t count = runs[0].size();
  std::size_t index = 0;
  if (has_pending_ && count > 0) {
    const std::uint8_t marker = marker_for_frame(frame_++);
    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
      out.insert(out.end(), {runs[channel][0], pending_[channel], marker});
    }
    has_pending_ = false;
    index = 1;
  }
  const std::size_t pairs = (count - index) / 2;
  const std::size_t base = out.size();
  out.resize(base + pairs * channels_ * 3);
  std::uint8_t* at = out.data() + base;
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    const std::uint8_t marker = marker_for_frame(frame_++);
    const std::size_t first = index + 2 * pair;
    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
      at[0] = runs[channel][first + 1];
      at[1] = runs[channel][first];
      at[2] = marker;
      at += 3;
    }
  }
  if ((count - index) % 2 == 1) {
    for (std::uint32_t channel = 0; channel < channels_; ++channel) pending_[channel] = runs[channel][count - 1];
    has_pending_ = true;
  }
}

Result<DopWavImage> dop_wav_image(const dsd_demuxer::DsdStreamInfo& info) {
  DopWavImage image;
  image.channels = info.channels;
  image.frames = dsd_demuxer::channel_byte_count(info) / 2;
  if (image.frames == 0 || info.channels == 0) return fail("DoP encode produced no samples");
  audio::WavFormat format;
  format.channels = info.channels;
  format.sample_rate = info.sample_rate / 16;
  format.bits_per_sample = 24;
  auto header = audio::pcm_wav_header(format, image.data_bytes());
  if (!header) return std::move(header).error();
  image.header = *header;
  return image;
}

Status write_dop_wav_range(dsd_demuxer::DsdReader& reader, const dsd_demuxer::DsdStreamInfo& info,
                           const DopWavImage& image, std::uint64_t first, std::uint64_t length,
                           const audio::ByteSink& sink) {
  const std::uint64_t total = image.total_bytes();
  if (first >= total) return {};
  const std::uint64_t end = first + std::min(length, total - first);
  if (auto sent = audio::send_header_part(image.header, first, end, sink); !sent) return sent;
  if (first >= end) return {};
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(image.channels) * 3;
  const std::uint64_t data_first = first - audio::kWavHeaderBytes;
  const std::uint64_t data_end = end - audio::kWavHeaderBytes;
  const std::uint64_t first_frame = data_first / frame_bytes;
  const std::uint64_t end_frame = (data_end + frame_bytes - 1) / frame_bytes;
  // Bytes of the first frame before the range, dropped from the first piece.
  std::uint64_t skip = data_first - first_frame * frame_bytes;
  std::uint64_t remaining = data_end - data_first;
  DopFramer framer(image.channels, first_frame);
  std::vector<std::uint8_t> words;
  return dsd_demuxer::walk_dsd_payload(
      reader, info, first_frame * 2, (end_frame - first_frame) * 2,
      [&](dsd_demuxer::ChannelRuns runs) -> Status {
        words.clear();
        framer.push_wav24(runs, words);
        const std::uint64_t from = std::min<std::uint64_t>(skip, words.size());
        skip -= from;
        const std::uint64_t count = std::min<std::uint64_t>(words.size() - from, remaining);
        remaining -= count;
        if (count == 0) return {};
        return sink(std::span<const std::uint8_t>(words).subspan(from, count));
      });
}

Status encode_dsd_path_to_dop_wav24(const std::filesystem::path& path, audio::BodyWriter& out) {
  auto reader = dsd_demuxer::FileDsdReader::open(path);
  if (!reader) return fail(fmt::format("open {}: {}", path.string(), reader.error().message));
  auto info = dsd_demuxer::parse_dsd_stream(**reader);
  if (!info) return std::move(info).error();
  auto image = dop_wav_image(*info);
  if (!image) return std::move(image).error();
  return write_dop_wav_range(**reader, *info, *image, 0, image->total_bytes(), audio::sink_into(out));
}

}  // namespace corvane::dop_encoder
