#pragma once
// The vocabulary of the DoP physical-format walk, without a device call: the device property
// being set and the stream format descriptions as log lines, the formats a device advertises,
// which of them can carry DoP words, the order they are tried in, and the texts the walk logs
// and reports when no format takes.
//
// On this platform a stream is the PCM sub-device the device plays on, its property is the
// hardware parameter that holds the sample format, and a format description is an ALSA sample
// format at a rate and channel count, told in the fields of a stream description.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "local_output/device_formats.hpp"
#include "platform/audio_output.hpp"

namespace corvane::macos_dop_stream {

struct PropertyAddress {
  std::string selector_name;  // the hardware parameter, "FORMAT"
  std::uint32_t selector = 0;  // ALSA's number for it
  std::string scope_name;  // the direction, "playback"
  std::uint32_t scope = 0;
  std::uint32_t element = 0;  // the stream (PCM sub-device)

  // "selector='FORMAT' (0x00000001) scope='playback' (0x00000000) element=0"
  std::string format_line() const;
};
// The address the walk sets on a stream.
PropertyAddress physical_format_address(std::uint32_t stream_id);

// Format flags, with the meanings stream descriptions give them.
inline constexpr std::uint32_t kFlagFloat = 1;
inline constexpr std::uint32_t kFlagSignedInteger = 4;
inline constexpr std::uint32_t kFlagPacked = 8;
inline constexpr std::uint32_t kFlagAlignedHigh = 16;

struct AsbdView {
  double sample_rate = 0;
  platform::audio_output::SampleFormat format = platform::audio_output::SampleFormat::S16_LE;
  std::uint32_t format_id = 0;  // ALSA's number for the format
  std::uint32_t flags = 0;
  std::uint32_t bytes_per_packet = 0;
  std::uint32_t frames_per_packet = 0;
  std::uint32_t bytes_per_frame = 0;
  std::uint32_t channels_per_frame = 0;
  std::uint32_t bits_per_channel = 0;  // of the container: S24_LE carries 24 bits in 32
  std::uint32_t reserved = 0;

  // One ALSA format at a rate and channel count: S24_3LE packed 24 bits, S24_LE the 24 bits
  // low in a 32-bit word, S32_LE a 32-bit word (DoP's 24 bits high in it), FLOAT_LE float.
  static AsbdView of(platform::audio_output::SampleFormat format, double rate, std::uint32_t channels);
  // "rate=176400 format_id='S24_3LE' (0x00000020) flags=0xc bpp=6 fpp=1 bpf=6 ch=2 bits=24 reserved=0"
  std::string format_line() const;
  bool is_integer_pcm() const;
};

using AdvertisedFormats = std::vector<std::pair<std::uint32_t, std::vector<AsbdView>>>;

// "stream 3: [view | view]", "stream 3: [none]" for a stream that advertised nothing.
std::string format_advertised_entry(std::uint32_t stream_id, const std::vector<AsbdView>& views);
// The entries joined by "; ", "none" for no stream.
std::string format_advertised_formats(const AdvertisedFormats& advertised);

struct DopStreamCandidate {
  AsbdView asbd;
  std::uint32_t stream_id = 0;
  std::uint32_t rank = 0;  // 0 packed 24-bit, 1 a 32-bit container
};

// The advertised views that can carry DoP at `carrier_rate`: integer PCM of 24 bits packed in
// three bytes or in a 32-bit container, `channels` or mono channels, a rate within 1 Hz, and a
// depth the hardware list shows at that rate; packed 24-bit first, then by stream.
std::vector<DopStreamCandidate> collect_dop_stream_candidates(const AdvertisedFormats& advertised,
                                                              const std::vector<audio_devices::HardwareFormat>& hardware,
                                                              std::uint32_t channels, std::uint32_t carrier_rate);

using WalkPlan = std::vector<std::pair<std::uint32_t, AsbdView>>;
// The candidates of each listed stream in the streams' order, then those of unlisted streams;
// a repeat of an earlier (stream, layout) pair is left out.
WalkPlan build_physical_format_walk_plan(const std::vector<std::uint32_t>& output_stream_ids,
                                         const std::vector<DopStreamCandidate>& candidates);

struct StreamSetAttempt {
  std::string status_label;
  std::uint32_t stream_id = 0;
  std::int32_t status = 0;
};

// "[ExclusiveAudio] physical-format SET object_id={} {address} asbd={{view}} advertised=[{views}]"
std::string format_physical_format_attempt_log(std::string_view object_id, const PropertyAddress& address,
                                               const AsbdView& view, const std::vector<AsbdView>& advertised);

// The walk's failure text, beginning "exclusive_physical_format: walked".
std::string format_physical_format_abort_detail(std::string_view device_id, std::string_view uid,
                                                const std::vector<std::uint32_t>& output_stream_ids,
                                                const std::vector<StreamSetAttempt>& attempts,
                                                const AdvertisedFormats& advertised);

}  // namespace corvane::macos_dop_stream
