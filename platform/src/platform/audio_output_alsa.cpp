#include <fstream>
#include <sstream>

#include "platform/audio_output.hpp"

namespace corvane::platform::audio_output {
namespace {

constexpr std::uint32_t kCandidateRates[] = {8000,   11025,  16000,  22050,  32000,  44100,  48000,  88200,
                                              96000,  176400, 192000, 352800, 384000, 705600, 768000};

std::string read_first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Built-in PCM names of alsa-lib's own configuration: not devices a user defined.
bool is_system_pcm_name(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return true;
  for (const std::string_view builtin : {"default", "null", "sysdefault", "pulse", "pipewire", "jack", "oss", "dmix",
                                         "dsnoop", "hw", "plughw", "plug"}) {
    if (name == builtin) return true;
  }
  return false;
}

// A USB card's uid is its vendor:product and serial (the same after a replug, whatever index
// the kernel gives it); any other card's is its card id.
std::string card_uid(const alsa::CardInfo& card, int device) {
  const std::string proc = "/proc/asound/card" + std::to_string(card.index);
  const std::string usb_id = read_first_line(proc + "/usbid");
  if (!usb_id.empty()) {
    const std::string serial = read_first_line("/sys/class/sound/card" + std::to_string(card.index) + "/device/../serial");
    return "usb:" + usb_id + ":" + (serial.empty() ? card.id : serial) + ":" + std::to_string(device);
  }
  return "alsa:" + card.id + ":" + std::to_string(device);
}

std::string card_transport(const alsa::CardInfo& card) {
  if (card.driver == "USB-Audio") return "usb";
  if (card.name.find("HDMI") != std::string::npos || card.id.find("HDMI") != std::string::npos) return "hdmi";
  if (card.driver == "Dummy" || card.driver == "Loopback") return "virtual";
  return "built_in";
}

class AlsaHandle final : public DeviceHandle {
 public:
  explicit AlsaHandle(std::unique_ptr<alsa::Pcm> pcm) : pcm_(std::move(pcm)) {}
  using DeviceHandle::configure;

  std::vector<AcceptedFormat> accepted_formats() override {
    std::vector<AcceptedFormat> accepted;
    for (auto& support : pcm_->accepted_formats(kCandidateRates)) {
      accepted.push_back({support.format, std::move(support.rates), support.min_channels, support.max_channels});
    }
    return accepted;
  }
  Status configure(const StreamFormat& format, const StepTrace& trace) override {
    // Periods of about 10 ms, four of them buffered.
    const std::size_t period = std::max<std::size_t>(64, format.rate / 100);
    return pcm_->configure(format.format, format.rate, format.channels, period, period * 4, trace);
  }
  int holder_pid() const override { return pcm_->owner_pid(); }
  unsigned stream_id() const override { return pcm_->place().subdevice; }
  Result<StreamFormat> readback() const override {
    auto read = pcm_->readback();
    if (!read) return std::move(read).error();
    return StreamFormat{read->format, read->rate, read->channels};
  }
  std::size_t period_frames() const override { return pcm_->period_frames(); }
  Status write(std::span<const std::uint8_t> interleaved) override { return pcm_->write(interleaved); }
  std::uint64_t underruns() const override { return pcm_->underruns(); }
  Status drain() override { return pcm_->drain(); }

 private:
  std::unique_ptr<alsa::Pcm> pcm_;
};

class AlsaOutputs final : public AudioOutputs {
 public:
  explicit AlsaOutputs(std::optional<std::string> config_text) : config_text_(std::move(config_text)) {}
  using AudioOutputs::open;

  std::vector<OutputDevice> list_devices() override {
    std::vector<OutputDevice> devices;
    if (!config_text_) {
      for (const auto& card : alsa::list_cards()) {
        for (const int device : card.playback_devices) {
          OutputDevice output;
          output.name = device == 0 ? card.name : card.name + " " + std::to_string(device);
          output.uid = card_uid(card, device);
          output.transport = card_transport(card);
          output.address = "hw:CARD=" + card.id + ",DEV=" + std::to_string(device);
          devices.push_back(std::move(output));
        }
      }
    }
    const auto hints = config_text_ ? alsa::list_output_hints_in(*config_text_) : alsa::list_output_hints();
    for (const auto& hint : hints) {
      if (!config_text_ && is_system_pcm_name(hint.name)) continue;
      OutputDevice output;
      // The first line of a description is its title.
      output.name = hint.description.substr(0, hint.description.find('\n'));
      if (output.name.empty()) output.name = hint.name;
      output.uid = "alsa-pcm:" + hint.name;
      output.transport = "unknown";
      output.address = hint.name;
      devices.push_back(std::move(output));
    }
    return devices;
  }

  Result<std::unique_ptr<DeviceHandle>> open(const OutputDevice& device, const StepTrace& trace) override {
    auto pcm = alsa::Pcm::open_playback(device.address, config_text_, trace);
    if (!pcm) return std::move(pcm).error();
    return std::unique_ptr<DeviceHandle>(std::make_unique<AlsaHandle>(std::move(*pcm)));
  }

  // A card's device is shared through dmix; a PCM of the user's configuration through a plug
  // over it. The plug converts the float samples to whatever the route under it takes.
  Result<std::unique_ptr<DeviceHandle>> open_shared(const OutputDevice& device, const StepTrace& trace) override {
    return open({device.name, device.uid, device.manufacturer, device.transport, false, shared_route(device.address)},
                trace);
  }

  // The system default is the card the configuration's default PCM plays to. It is chosen in
  // that configuration, by the user: this program reads it and never rewrites it, so only the
  // device already the default can be "set".
  Result<std::string> default_output_uid() override {
    const auto chosen = alsa::configured_default_card(config_text_);
    if (!chosen) return Error("no system default output");
    for (const auto& card : alsa::list_cards()) {
      if (card.index != chosen->card) continue;
      for (const int device : card.playback_devices) {
        if (device == chosen->device) return card_uid(card, device);
      }
    }
    return Error("no system default output");
  }
  Status set_default_output(const OutputDevice& device) override {
    if (auto current = default_output_uid(); current && *current == device.uid) return {};
    return Error("the default output is chosen in the ALSA configuration");
  }

 private:
  std::optional<std::string> config_text_;
};

}  // namespace

std::string shared_route(std::string_view address) {
  const std::string inner =
      address.starts_with("hw:") ? "dmix:" + std::string(address.substr(3)) : std::string(address);
  return "plug:\"" + inner + "\"";
}

std::span<const std::uint32_t> candidate_rates() { return kCandidateRates; }

std::unique_ptr<AudioOutputs> make_alsa_outputs(std::optional<std::string> config_text) {
  return std::make_unique<AlsaOutputs>(std::move(config_text));
}

std::optional<SampleFormat> parse_format_name(std::string_view name) {
  for (const SampleFormat format : alsa::kAllFormats) {
    if (alsa::format_name(format) == name) return format;
  }
  return std::nullopt;
}

}  // namespace corvane::platform::audio_output
