#pragma once
// The one thin wrapper over alsa-lib: RAII playback PCM handles, card and hint enumeration,
// and one place that turns ALSA's negative error numbers into our errors. Nothing outside this
// folder includes an ALSA header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::alsa {

// Codes carried in corvane::Error::code.
inline constexpr std::string_view kBusy = "alsa_busy";          // another process holds the device
inline constexpr std::string_view kDeviceGone = "alsa_device_gone";  // -ENODEV / -ENXIO / -ESHUTDOWN
inline constexpr std::string_view kRefused = "alsa_refused";    // hw_params refused the configuration
inline constexpr std::string_view kOther = "alsa_error";

// One ALSA call of an open or a configuration and what it answered (0 or a negative errno).
using StepTrace = std::function<void(std::string_view step, int status)>;

// ALSA's text for one of its (negative) error numbers.
std::string error_text(int code);

enum class SampleFormat : std::uint8_t { S16_LE, S24_3LE, S24_LE, S32_LE, DSD_U32_BE, FLOAT_LE };

std::string_view format_name(SampleFormat format);
// ALSA's own number for the format (snd_pcm_format_t).
std::uint32_t format_code(SampleFormat format);
// ALSA's numbers for the hardware parameter that holds the sample format (snd_pcm_hw_param_t)
// and for the playback direction (snd_pcm_stream_t).
inline constexpr std::uint32_t kHwParamFormat = 1;
inline constexpr std::uint32_t kStreamPlayback = 0;
unsigned bytes_per_sample(SampleFormat format);
// Significant bits (24 for S24_LE in 32-bit words; 32 for DSD_U32_BE).
unsigned significant_bits(SampleFormat format);
inline constexpr SampleFormat kAllFormats[] = {SampleFormat::S16_LE, SampleFormat::S24_3LE, SampleFormat::S24_LE,
                                               SampleFormat::S32_LE, SampleFormat::DSD_U32_BE, SampleFormat::FLOAT_LE};

struct CardInfo {
  int index = -1;
  std::string id;         // stable across replugs (snd_ctl_card_info_get_id)
  std::string name;       // short name
  std::string long_name;  // includes the USB path and vendor text
  std::string driver;
  std::string mixer_name;
  std::vector<int> playback_devices;
};
// The sound cards the kernel has, with their playback PCM devices. Empty without any.
std::vector<CardInfo> list_cards();

// PCMs the user's configuration defines with a description (the "aplay -L" view), outputs only.
struct PcmHint {
  std::string name;
  std::string description;
};
std::vector<PcmHint> list_output_hints();

// What a PCM's hardware parameters accept for one sample format.
struct FormatSupport {
  SampleFormat format;
  std::vector<std::uint32_t> rates;  // from the given candidate list
  unsigned min_channels = 0;
  unsigned max_channels = 0;
};

// A playback PCM held open. Opening it is what takes the device away from everyone else.
class Pcm {
 public:
  // `config_text`, when given, is an ALSA configuration of our own in which `name` is looked
  // up (instead of the system's): tests define null and file PCMs that way. The open never
  // waits for a busy device: it fails with kBusy. Writes then block.
  static Result<std::unique_ptr<Pcm>> open_playback(const std::string& name,
                                                    const std::optional<std::string>& config_text = std::nullopt,
                                                    const StepTrace& trace = {});
  ~Pcm();
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;

  // Tries every format against the hardware parameters, rates from `candidate_rates`.
  std::vector<FormatSupport> accepted_formats(std::span<const std::uint32_t> candidate_rates);

  // Exactly this format, rate and channel count, resampling off; `period_frames` is a wish.
  Status configure(SampleFormat format, std::uint32_t rate, unsigned channels, std::size_t period_frames,
                   std::size_t buffer_frames, const StepTrace& trace = {});
  std::uint32_t rate() const { return rate_; }
  SampleFormat format() const { return format_; }
  unsigned channels() const { return channels_; }
  std::size_t period_frames() const { return period_frames_; }
  // What the hardware parameters in force say, read back from the device.
  struct Readback {
    SampleFormat format;
    std::uint32_t rate;
    unsigned channels;
  };
  Result<Readback> readback() const;
  // Where the PCM plays: card -1 for a plugin with no card under it.
  struct Place {
    int card = -1;
    unsigned device = 0;
    unsigned subdevice = 0;
  };
  Place place() const;
  // The process that holds the sub-device, from the kernel's status of it ("owner_pid");
  // -ENOENT for a PCM with no card, or a sub-device whose status tells no owner.
  int owner_pid() const;

  // Writes whole frames, waiting for room. An underrun is recovered (and counted) and the
  // write goes on; any other failure is returned.
  Status write(std::span<const std::uint8_t> interleaved);
  std::uint64_t underruns() const { return underruns_; }
  Status drain();
  void drop();

 private:
  struct Handle;
  explicit Pcm(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  SampleFormat format_ = SampleFormat::S16_LE;
  std::uint32_t rate_ = 0;
  unsigned channels_ = 0;
  std::size_t period_frames_ = 0;
  std::uint64_t underruns_ = 0;
};

}  // namespace corvane::alsa

namespace corvane::alsa {
// PCMs with a description in a configuration text of our own (instead of the system's).
std::vector<PcmHint> list_output_hints_in(const std::string& config_text);

// The card and device the configuration's default PCM plays to ("defaults.pcm.card", a card
// index or id, and "defaults.pcm.device", 0 when unset), in the system's configuration or in
// `config_text` when given; nothing when no card is named (or its id names no card here).
struct DefaultCard {
  int card = 0;
  int device = 0;
  bool operator==(const DefaultCard&) const = default;
};
std::optional<DefaultCard> configured_default_card(const std::optional<std::string>& config_text = std::nullopt);
}  // namespace corvane::alsa
