#pragma once
// The computer's own audio outputs behind one narrow interface: the devices there are now,
// what formats each accepts, and an exclusive open that holds the device for this process
// (no one else can play on it while it is held) and gives a stream to write to.
//
// Two kinds of device stand behind it: ALSA `hw:` devices (and PCMs the user's ALSA
// configuration describes), and file-backed devices listed in the file that
// CORVANE_AUDIO_OUTPUT_DEVICES names, which record exactly the bytes written and can be paced
// in real time, be busy, or disappear on demand.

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
#include "lib/alsa/alsa.hpp"

namespace corvane::platform::audio_output {

using SampleFormat = alsa::SampleFormat;

// Error codes of this interface (corvane::Error::code).
inline constexpr std::string_view kBusy = alsa::kBusy;
inline constexpr std::string_view kDeviceGone = alsa::kDeviceGone;
inline constexpr std::string_view kRefused = alsa::kRefused;

struct OutputDevice {
  std::string name;          // what the device calls itself; the identifier users see
  std::string uid;           // stable across replugs: never a card index
  std::string manufacturer;  // empty when unknown
  std::string transport;     // "usb", "pci", "hdmi", "built_in", "virtual", "unknown"
  bool can_hold = true;      // whether the device can be held exclusively
  std::string address;       // where it is opened: an ALSA PCM name, or the file device's key
};

struct StreamFormat {
  SampleFormat format = SampleFormat::S16_LE;
  std::uint32_t rate = 0;
  unsigned channels = 2;
  bool operator==(const StreamFormat&) const = default;
};

struct AcceptedFormat {
  SampleFormat format;
  std::vector<std::uint32_t> rates;
  unsigned min_channels = 0;
  unsigned max_channels = 0;
};

// One step of opening or configuring a device as the layer underneath answered it: the step
// (the ALSA call, "snd_pcm_hw_params_set_rate") and its status, 0 or a negative errno value.
// File devices answer the same steps as the hardware they stand in for.
using StepTrace = std::function<void(std::string_view step, int status)>;

// Rates that accepted_formats tries, ascending.
std::span<const std::uint32_t> candidate_rates();

// A device held open by this process. Destroying it releases the device.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual std::vector<AcceptedFormat> accepted_formats() = 0;
  // Exactly this format at this rate, never converted; may be called again between streams.
  // Each hardware-parameter step is told to `trace` when given.
  virtual Status configure(const StreamFormat& format, const StepTrace& trace) = 0;
  Status configure(const StreamFormat& format) { return configure(format, {}); }
  // Which process holds the device, as the system itself tells it (the kernel's status of
  // the PCM sub-device, or of the file device's lock): the readback of the hold. A negative
  // errno value when the device has no such status (a plugin PCM with no hardware under it).
  virtual int holder_pid() const = 0;
  // The device's stream (the PCM sub-device) this handle plays on.
  virtual unsigned stream_id() const = 0;
  // The configuration in force, read back from the device.
  virtual Result<StreamFormat> readback() const = 0;
  // Frames per write the device works in.
  virtual std::size_t period_frames() const = 0;
  // Whole frames; waits for room (a real device paces in real time). An underrun is counted
  // and playing goes on; a lost device fails with kDeviceGone.
  virtual Status write(std::span<const std::uint8_t> interleaved) = 0;
  virtual std::uint64_t underruns() const = 0;
  virtual Status drain() = 0;
};

class AudioOutputs {
 public:
  virtual ~AudioOutputs() = default;
  virtual std::vector<OutputDevice> list_devices() = 0;
  // Fails with kBusy at once when another holder has the device. The open's step goes to
  // `trace` when given.
  virtual Result<std::unique_ptr<DeviceHandle>> open(const OutputDevice& device, const StepTrace& trace) = 0;
  Result<std::unique_ptr<DeviceHandle>> open(const OutputDevice& device) { return open(device, {}); }
  // The device through the system's shared mixer instead of held: its card's mixing route
  // (ALSA's dmix under a plug that converts, never the `hw:` device), which takes FLOAT_LE at
  // any rate and leaves the device to other programs as well.
  virtual Result<std::unique_ptr<DeviceHandle>> open_shared(const OutputDevice& device, const StepTrace& trace) = 0;
  // The system's default output by uid; an error when there is none to speak of.
  virtual Result<std::string> default_output_uid() = 0;
  virtual Status set_default_output(const OutputDevice& device) = 0;
};

// ALSA and the file-backed devices together (those CORVANE_AUDIO_OUTPUT_DEVICES names, read
// now); the exclusive engine owns the program's one.
std::unique_ptr<AudioOutputs> make_system_audio_outputs();

// Each kind alone, for tests: ALSA with an optional private configuration text (whose PCMs
// with a description are listed), file devices from a list file.
std::unique_ptr<AudioOutputs> make_alsa_outputs(std::optional<std::string> config_text = std::nullopt);
std::unique_ptr<AudioOutputs> make_file_outputs(std::string list_path);

// The ALSA PCM that plays to the device at `address` through the shared mixer:
// "hw:CARD=D10,DEV=0" → plug:"dmix:CARD=D10,DEV=0", any other PCM `name` → plug:"name".
std::string shared_route(std::string_view address);

// Turns "S24_3LE"-style names back into formats.
std::optional<SampleFormat> parse_format_name(std::string_view name);

}  // namespace corvane::platform::audio_output
