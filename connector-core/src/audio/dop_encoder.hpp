#pragma once
// DSD over PCM (DoP): 16 DSD bits of one channel in a 24-bit word under a marker byte that
// alternates 0x05, 0xFA from frame to frame across the whole stream, the same marker on every
// channel of a frame; and the 24-bit WAV image of a DSD file made of those words, whose every
// byte follows from its position, so any range of it is produced without building the rest.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/byte_sink.hpp"
#include "audio/dsd_demuxer.hpp"
#include "audio/wav_header.hpp"

namespace corvane::dop_encoder {

inline constexpr std::uint8_t kFirstMarker = 0x05;
inline constexpr std::uint8_t kSecondMarker = 0xFA;

// The marker of frame `frame` of a stream (0x05 for the first).
inline std::uint8_t marker_for_frame(std::uint64_t frame) { return frame % 2 == 0 ? kFirstMarker : kSecondMarker; }

// One channel's framing state, bit by bit.
struct DopChannelState {
  std::uint16_t accumulator = 0;
  std::uint8_t bit_count = 0;
  std::uint8_t marker_toggle = 0;
};

// Shifts one bit in (the earliest ends up most significant); at 16 bits gives the word
// (marker << 16 | bits) as the signed 24-bit value it is, and flips the marker.
std::optional<std::int32_t> frame_bit(DopChannelState& state, bool bit);

// Frames whole bytes of every channel at once (one walk step), keeping an odd byte of each
// channel for the next step. Frame numbers, and so markers, run on from `first_frame`.
class DopFramer {
 public:
  explicit DopFramer(std::uint32_t channels, std::uint64_t first_frame = 0);
  // Appends each finished frame as 3 bytes per channel, little-endian: the later DSD byte, the
  // earlier one, the marker.
  void push_wav24(dsd_demuxer::ChannelRuns runs, std::vector<std::uint8_t>& out);
  std::uint64_t next_frame() const { return frame_; }

 private:
  std::uint32_t channels_;
  std::uint64_t frame_;
  std::vector<std::uint8_t> pending_;  // one byte per channel, valid when has_pending_
  bool has_pending_ = false;
};

// The DoP WAV of a DSD stream: 24 bits at one sixteenth of the DSD rate.
struct DopWavImage {
  std::array<std::uint8_t, audio::kWavHeaderBytes> header{};
  std::uint64_t frames = 0;
  std::uint32_t channels = 0;
  std::uint64_t data_bytes() const { return frames * channels * 3; }
  std::uint64_t total_bytes() const { return audio::kWavHeaderBytes + data_bytes(); }
};

// Fails with "DoP encode produced no samples" when not one frame is complete, and refuses an
// image of 4 GiB or more.
Result<DopWavImage> dop_wav_image(const dsd_demuxer::DsdStreamInfo& info);

// Bytes [first, first + length) of the image (clipped to it), handed to the sink in pieces;
// only the payload those bytes come from is read.
Status write_dop_wav_range(dsd_demuxer::DsdReader& reader, const dsd_demuxer::DsdStreamInfo& info,
                           const DopWavImage& image, std::uint64_t first, std::uint64_t length,
                           const audio::ByteSink& sink);

// The whole image of the file at `path`: "open {}: {}" when it cannot be opened, else the
// parser's error text.
Status encode_dsd_path_to_dop_wav24(const std::filesystem::path& path, audio::BodyWriter& out);

}  // namespace corvane::dop_encoder
