#pragma once
// The one thin wrapper over FFmpeg's demuxers and audio decoders: RAII contexts, input from
// bytes in memory or from a file (both through our own AVIO callbacks), and one place that
// turns FFmpeg's error codes into our errors, keeping the corrupt-packet kind apart from
// every other failure. Nothing outside this folder includes an FFmpeg header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::ffmpeg {

// Codes carried in corvane::Error::code. The message is FFmpeg's own text for the failure.
// kCorruptPacket: a packet the decoder refused as invalid data; the next packet may decode.
inline constexpr std::string_view kCorruptPacket = "ffmpeg_corrupt_packet";
// kDecode: any other decoder failure; kPacket: the demuxer could not read the next packet.
inline constexpr std::string_view kDecode = "ffmpeg_decode";
inline constexpr std::string_view kPacket = "ffmpeg_packet";
// kProbe: the input is no container FFmpeg knows; kCodec: the decoder could not be opened.
inline constexpr std::string_view kProbe = "ffmpeg_probe";
inline constexpr std::string_view kCodec = "ffmpeg_codec";
// kNoAudioTrack: the container holds no stream with a codec ("no audio track").
inline constexpr std::string_view kNoAudioTrack = "ffmpeg_no_audio_track";

bool is_corrupt_packet(const Error& error);

// FFmpeg's text for one of its error codes.
std::string error_text(int code);

enum class SampleFormat : std::uint8_t { U8, S16, S32, S64, F32, F64, Unknown };

// What the container says of the chosen track before anything is decoded.
struct AudioTrack {
  std::string codec_name;  // FFmpeg's short name: "flac", "aac", "pcm_s16be", ...
  bool is_aac = false;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::vector<std::uint8_t> extradata;
  // Significant bits of the decoded samples when the container says (24 for 24-bit FLAC
  // decoded into 32-bit words); 0 when unknown.
  int bits_per_raw_sample = 0;
  // Frames in the track when the container says.
  std::optional<std::uint64_t> total_frames;
};

// A forward-only byte source: fills the buffer with up to its size, 0 at the end.
using StreamRead = std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)>;

// One decoded buffer, valid until the next call to next(). Planar formats have one plane per
// channel; packed ones hold every channel interleaved in plane 0.
struct DecodedAudio {
  SampleFormat format = SampleFormat::Unknown;
  bool planar = false;
  unsigned channels = 0;
  std::size_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::vector<const std::uint8_t*> planes;
};

class AudioDecoder {
 public:
  // Probes the bytes (which must outlive the decoder) or the file, with the extension as a
  // hint for the probe ("flac", "m4a", "aiff"), and picks the first stream with a codec.
  static Result<std::unique_ptr<AudioDecoder>> open_bytes(std::span<const std::uint8_t> bytes,
                                                          std::string_view extension_hint);
  static Result<std::unique_ptr<AudioDecoder>> open_file(const std::filesystem::path& path,
                                                         std::string_view extension_hint);
  // A stream that cannot seek (a download still arriving). A failed read ends decoding with a
  // kPacket error carrying the reader's text, never as the end of the input.
  static Result<std::unique_ptr<AudioDecoder>> open_stream(StreamRead read, std::string_view extension_hint);
  ~AudioDecoder();
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  const AudioTrack& track() const;
  // Opens the track's decoder with default options; once, before next().
  Status open_codec();
  // The next decoded buffer (possibly of zero frames); nullptr at the end of the input. After
  // a kCorruptPacket error the caller may go on with the next packet.
  Result<const DecodedAudio*> next();

  struct Impl;

 private:
  explicit AudioDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::ffmpeg
