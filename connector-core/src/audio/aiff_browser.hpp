#pragma once
// AIFF and AIFC for the proxy: the PCM layout of a file, its WAV rewrap (an image whose every
// byte follows from its position, served by range without being built), the full decode of
// compressed AIFC, the downsample of rates above what the browser plays, and the conversion to
// FLAC for network renderers. Conversions stream into a body; none holds a whole file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/byte_sink.hpp"
#include "audio/wav_header.hpp"
#include "common/result.hpp"

namespace corvane::aiff_browser {

enum class AiffSampleCoding : std::uint8_t {
  BigEndianPcm,     // AIFF, or AIFC "NONE"
  LittleEndianPcm,  // AIFC "sowt"
  Compressed,       // AIFC with any other compression type
};

struct AiffPcmLayout {
  std::string_view format = "aiff";  // the FORM type: "aiff" or "aifc"
  std::uint64_t data_offset = 0;     // first sample byte: the last SSND chunk + 16
  std::uint64_t data_len = 0;        // frames × channels × bytes per sample; 0 when compressed
  std::uint32_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  AiffSampleCoding coding = AiffSampleCoding::BigEndianPcm;

  std::uint16_t bytes_per_sample() const { return static_cast<std::uint16_t>((bits + 7) / 8); }
};

// Reads the FORM header, the chunk headers and COMM only.
Result<AiffPcmLayout> parse_aiff_pcm_layout(const std::filesystem::path& path);

// The extension of the file name is "aif", "aiff" or "aifc" in any letter case.
bool is_aiff_family_path(std::string_view path);

// Reverses every group of `width` bytes in place (the last group may be shorter).
void swap_sample_bytes(std::span<std::uint8_t> buffer, std::size_t width);

// The WAV rewrap of an uncompressed file: the 44-byte header and the file's samples in
// little-endian order, 8-bit samples turned from signed (AIFF) to unsigned (WAV). The sample
// data is cut to what the file holds, in whole frames, so the length announced is the length
// sent.
struct RewrapImage {
  std::array<std::uint8_t, audio::kWavHeaderBytes> header{};
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
  std::uint16_t bytes_per_sample = 0;
  bool swap = false;       // big-endian samples
  bool flip_sign = false;  // 8-bit samples
  std::uint64_t total_bytes() const { return audio::kWavHeaderBytes + data_len; }
};
// Refuses an image of 4 GiB or more.
Result<RewrapImage> rewrap_image(const AiffPcmLayout& layout, std::uint64_t file_size);
// Bytes [first, first + length) of the image (clipped to it), read from `fd` as they are sent.
Status write_rewrap_range(int fd, const RewrapImage& image, std::uint64_t first, std::uint64_t length,
                          const audio::ByteSink& sink);

// Compressed AIFC (or any AIFF-family file) through the general decoder into 16-bit WAV.
Status decode_aiff_to_wav(const std::filesystem::path& path, audio::BodyWriter& out);

// Uncompressed PCM above `target_rate` resampled to it, at the source's depth.
Status downsample_aiff_pcm_to_wav(const std::filesystem::path& path, const AiffPcmLayout& layout,
                                  std::uint32_t target_rate, audio::BodyWriter& out);

// The windowed-sinc resampler of the downsample, fed in pieces: 33 taps of a Hann-windowed
// sinc (half-width 16), normalised by the sum of the weights used, over interleaved channels.
class StreamingResampler {
 public:
  StreamingResampler(std::uint32_t channels, std::uint32_t source_rate, std::uint32_t target_rate,
                     std::uint64_t input_frames);
  std::uint64_t output_frames() const { return output_frames_; }
  // Appends the output frames the input so far completes.
  void push(std::span<const float> interleaved, std::vector<float>& out);
  // After the last input: the remaining output frames.
  void finish(std::vector<float>& out);

 private:
  void emit_ready(bool input_complete, std::vector<float>& out);
  std::uint32_t channels_;
  std::uint32_t source_rate_;
  std::uint32_t target_rate_;
  std::uint64_t input_frames_;
  std::uint64_t output_frames_;
  float cutoff_;
  std::vector<float> buffer_;  // input frames [buffer_start_, buffer_start_ + size / channels)
  std::uint64_t buffer_start_ = 0;
  std::uint64_t next_output_ = 0;
  float weights_frac_ = -1.0f;
  std::array<float, 33> weights_{};
};

// The resampler over a whole buffer.
std::vector<float> resample_interleaved_f32(std::span<const float> samples, std::uint32_t channels,
                                            std::uint32_t source_rate, std::uint32_t target_rate);

// The file as FLAC with 4096-sample blocks: PCM at its depth (above 24 bits cut to 24), compressed
// AIFC as its 16-bit decode.
Status aiff_to_flac(const std::filesystem::path& path, audio::BodyWriter& out);

}  // namespace corvane::aiff_browser
