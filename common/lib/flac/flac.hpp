#pragma once
// The one thin wrapper over libFLAC++: a streaming encoder that hands every encoded byte to a
// sink as it is produced, so a long encode never holds its output. Nothing outside this folder
// includes a FLAC header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::flac {

// Codes carried in corvane::Error::code; the message is libFLAC's description, or the sink's
// own error text for kWrite.
inline constexpr std::string_view kConfig = "flac_config";  // the settings were refused
inline constexpr std::string_view kEncode = "flac_encode";  // encoding failed
inline constexpr std::string_view kWrite = "flac_write";    // the sink refused bytes

struct EncoderSettings {
  std::uint32_t channels = 2;
  // 1 to 32; depths above 24, and rates above 655,350 Hz, leave the streamable subset.
  std::uint32_t bits_per_sample = 16;
  std::uint32_t sample_rate = 44100;
  std::uint32_t block_size = 4096;
  // libFLAC's preset (0 to 8) that the fields below refine.
  std::uint32_t compression_level = 5;
  std::optional<std::uint32_t> max_lpc_order;
  std::optional<std::uint32_t> qlp_coeff_precision;
  std::optional<std::string> apodization;  // "tukey(0.4)"
  std::optional<bool> mid_side_stereo;
  // Samples per channel, written into the stream information; 0 when unknown.
  std::uint64_t total_samples = 0;
};

// Receives the encoded stream in order: the stream marker and metadata first, then frames.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;
// The same, told apart: `samples` is 0 for the marker and metadata, and the frame's samples per
// channel for each frame, which comes whole in one call.
using FrameSink = std::function<Status(std::span<const std::uint8_t> bytes, std::uint32_t samples)>;

class StreamEncoder {
 public:
  static Result<std::unique_ptr<StreamEncoder>> start(const EncoderSettings& settings, ByteSink sink);
  static Result<std::unique_ptr<StreamEncoder>> start_framed(const EncoderSettings& settings, FrameSink sink);
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Whole frames of interleaved samples, each right-aligned at the configured depth.
  Status process_interleaved(std::span<const std::int32_t> samples);
  // Encodes what is buffered and ends the stream.
  Status finish();

  struct Impl;

 private:
  explicit StreamEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A whole frame of a fixed-block-size stream with its frame number set to `frame_number`: the
// number re-coded in the header, and both checksums made anew. Streams encoded in pieces are
// joined this way. Fails on bytes that are no such frame.
Result<std::vector<std::uint8_t>> renumber_frame(std::span<const std::uint8_t> frame, std::uint64_t frame_number);

}  // namespace corvane::flac
