#include "lib/alsa/alsa.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::alsa {
namespace {

snd_pcm_format_t to_alsa(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16_LE: return SND_PCM_FORMAT_S16_LE;
    case SampleFormat::S24_3LE: return SND_PCM_FORMAT_S24_3LE;
    case SampleFormat::S24_LE: return SND_PCM_FORMAT_S24_LE;
    case SampleFormat::S32_LE: return SND_PCM_FORMAT_S32_LE;
    case SampleFormat::DSD_U32_BE: return SND_PCM_FORMAT_DSD_U32_BE;
    case SampleFormat::FLOAT_LE: return SND_PCM_FORMAT_FLOAT_LE;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

std::optional<SampleFormat> from_alsa(snd_pcm_format_t format) {
  for (const SampleFormat candidate : kAllFormats) {
    if (to_alsa(candidate) == format) return candidate;
  }
  return std::nullopt;
}

Error make_error(std::string_view what, int code) {
  std::string_view kind = kOther;
  if (code == -EBUSY || code == -EAGAIN) kind = kBusy;
  if (code == -ENODEV || code == -ENXIO || code == -ESHUTDOWN || code == -EBADFD) kind = kDeviceGone;
  if (code == -EINVAL) kind = kRefused;
  return Error(std::string(what) + ": " + error_text(code), std::string(kind));
}

struct HwParams {
  snd_pcm_hw_params_t* params = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&params); }
  ~HwParams() { snd_pcm_hw_params_free(params); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

}  // namespace

// The kernel's number for the format parameter (SNDRV_PCM_HW_PARAM_FORMAT); alsa-lib keeps its
// own name for it private.
static_assert(kHwParamFormat == 1);
static_assert(kStreamPlayback == SND_PCM_STREAM_PLAYBACK);

std::string error_text(int code) { return snd_strerror(code); }

std::uint32_t format_code(SampleFormat format) { return static_cast<std::uint32_t>(to_alsa(format)); }

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16_LE: return "S16_LE";
    case SampleFormat::S24_3LE: return "S24_3LE";
    case SampleFormat::S24_LE: return "S24_LE";
    case SampleFormat::S32_LE: return "S32_LE";
    case SampleFormat::DSD_U32_BE: return "DSD_U32_BE";
    case SampleFormat::FLOAT_LE: return "FLOAT_LE";
  }
  return "unknown";
}

unsigned bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16_LE: return 2;
    case SampleFormat::S24_3LE: return 3;
    default: return 4;
  }
}

unsigned significant_bits(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16_LE: return 16;
    case SampleFormat::S24_3LE:
    case SampleFormat::S24_LE: return 24;
    default: return 32;
  }
}

std::vector<CardInfo> list_cards() {
  std::vector<CardInfo> cards;
  int index = -1;
  while (snd_card_next(&index) == 0 && index >= 0) {
    snd_ctl_t* control = nullptr;
    const std::string control_name = "hw:" + std::to_string(index);
    if (snd_ctl_open(&control, control_name.c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info = nullptr;
    snd_ctl_card_info_malloc(&info);
    CardInfo card;
    card.index = index;
    if (snd_ctl_card_info(control, info) == 0) {
      card.id = snd_ctl_card_info_get_id(info);
      card.name = snd_ctl_card_info_get_name(info);
      card.long_name = snd_ctl_card_info_get_longname(info);
      card.driver = snd_ctl_card_info_get_driver(info);
      card.mixer_name = snd_ctl_card_info_get_mixername(info);
    }
    snd_ctl_card_info_free(info);
    snd_pcm_info_t* pcm_info = nullptr;
    snd_pcm_info_malloc(&pcm_info);
    int device = -1;
    while (snd_ctl_pcm_next_device(control, &device) == 0 && device >= 0) {
      snd_pcm_info_set_device(pcm_info, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(pcm_info, 0);
      snd_pcm_info_set_stream(pcm_info, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(control, pcm_info) == 0) card.playback_devices.push_back(device);
    }
    snd_pcm_info_free(pcm_info);
    snd_ctl_close(control);
    cards.push_back(std::move(card));
  }
  return cards;
}

std::vector<PcmHint> list_output_hints() {
  std::vector<PcmHint> hints;
  void** raw = nullptr;
  if (snd_device_name_hint(-1, "pcm", &raw) < 0 || raw == nullptr) return hints;
  for (void** hint = raw; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    char* description = snd_device_name_get_hint(*hint, "DESC");
    char* direction = snd_device_name_get_hint(*hint, "IOID");
    const bool is_output = direction == nullptr || std::strcmp(direction, "Output") == 0;
    if (name != nullptr && is_output && std::strcmp(name, "null") != 0) {
      hints.push_back({name, description != nullptr ? description : ""});
    }
    std::free(name);
    std::free(description);
    std::free(direction);
  }
  snd_device_name_free_hint(raw);
  return hints;
}

struct Pcm::Handle {
  snd_pcm_t* pcm = nullptr;
  snd_config_t* config = nullptr;
  ~Handle() {
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (config != nullptr) snd_config_delete(config);
  }
};

Pcm::Pcm(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Pcm::~Pcm() = default;

Result<std::unique_ptr<Pcm>> Pcm::open_playback(const std::string& name, const std::optional<std::string>& config_text,
                                                const StepTrace& trace) {
  auto handle = std::make_unique<Handle>();
  int opened = 0;
  if (config_text) {
    if (const int top = snd_config_top(&handle->config); top < 0) return make_error("config", top);
    snd_input_t* input = nullptr;
    if (const int made = snd_input_buffer_open(&input, config_text->data(), static_cast<ssize_t>(config_text->size()));
        made < 0) {
      return make_error("config", made);
    }
    const int loaded = snd_config_load(handle->config, input);
    snd_input_close(input);
    if (loaded < 0) return make_error("config", loaded);
    opened = snd_pcm_open_lconf(&handle->pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, handle->config);
  } else {
    opened = snd_pcm_open(&handle->pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  }
  if (trace) trace("snd_pcm_open", opened < 0 ? opened : 0);
  if (opened < 0) {
    handle->pcm = nullptr;
    return make_error("open " + name, opened);
  }
  // Held now; from here on writes wait for room instead of failing with EAGAIN.
  snd_pcm_nonblock(handle->pcm, 0);
  return std::unique_ptr<Pcm>(new Pcm(std::move(handle)));
}

std::vector<FormatSupport> Pcm::accepted_formats(std::span<const std::uint32_t> candidate_rates) {
  std::vector<FormatSupport> found;
  HwParams any;
  if (any.params == nullptr || snd_pcm_hw_params_any(handle_->pcm, any.params) < 0) return found;
  for (const SampleFormat format : kAllFormats) {
    if (snd_pcm_hw_params_test_format(handle_->pcm, any.params, to_alsa(format)) != 0) continue;
    HwParams with_format;
    snd_pcm_hw_params_copy(with_format.params, any.params);
    snd_pcm_hw_params_set_format(handle_->pcm, with_format.params, to_alsa(format));
    snd_pcm_hw_params_set_rate_resample(handle_->pcm, with_format.params, 0);
    FormatSupport support{format, {}, 0, 0};
    unsigned channels = 0;
    if (snd_pcm_hw_params_get_channels_min(with_format.params, &channels) == 0) support.min_channels = channels;
    if (snd_pcm_hw_params_get_channels_max(with_format.params, &channels) == 0) support.max_channels = channels;
    for (const std::uint32_t rate : candidate_rates) {
      if (snd_pcm_hw_params_test_rate(handle_->pcm, with_format.params, rate, 0) == 0) support.rates.push_back(rate);
    }
    found.push_back(std::move(support));
  }
  return found;
}

Status Pcm::configure(SampleFormat format, std::uint32_t rate, unsigned channels, std::size_t period_frames,
                      std::size_t buffer_frames, const StepTrace& trace) {
  HwParams hw;
  if (hw.params == nullptr) return Error("hw_params: out of memory", std::string(kOther));
  snd_pcm_t* pcm = handle_->pcm;
  // Each call is told to the trace with what it answered.
  const auto step = [&](const char* name, int status) {
    if (trace) trace(name, status < 0 ? status : 0);
    return status;
  };
  if (const int got = step("snd_pcm_hw_params_any", snd_pcm_hw_params_any(pcm, hw.params)); got < 0) {
    return make_error("hw_params", got);
  }
  if (const int set = snd_pcm_hw_params_set_rate_resample(pcm, hw.params, 0); set < 0) {
    return make_error("resampling off", set);
  }
  if (const int set = step("snd_pcm_hw_params_set_access",
                           snd_pcm_hw_params_set_access(pcm, hw.params, SND_PCM_ACCESS_RW_INTERLEAVED));
      set < 0) {
    return make_error("interleaved access", set);
  }
  if (const int set = step("snd_pcm_hw_params_set_format", snd_pcm_hw_params_set_format(pcm, hw.params, to_alsa(format)));
      set < 0) {
    return make_error(std::string("format ") + std::string(format_name(format)), set);
  }
  if (const int set = step("snd_pcm_hw_params_set_channels", snd_pcm_hw_params_set_channels(pcm, hw.params, channels));
      set < 0) {
    return make_error("channels " + std::to_string(channels), set);
  }
  if (const int set = step("snd_pcm_hw_params_set_rate", snd_pcm_hw_params_set_rate(pcm, hw.params, rate, 0)); set < 0) {
    return make_error("rate " + std::to_string(rate), set);
  }
  snd_pcm_uframes_t period = period_frames;
  int direction = 0;
  snd_pcm_hw_params_set_period_size_near(pcm, hw.params, &period, &direction);
  snd_pcm_uframes_t buffer = buffer_frames;
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw.params, &buffer);
  if (const int applied = step("snd_pcm_hw_params", snd_pcm_hw_params(pcm, hw.params)); applied < 0) {
    return make_error("hw_params", applied);
  }
  snd_pcm_hw_params_get_period_size(hw.params, &period, &direction);
  format_ = format;
  rate_ = rate;
  channels_ = channels;
  period_frames_ = period;
  if (const int prepared = step("snd_pcm_prepare", snd_pcm_prepare(pcm)); prepared < 0) {
    return make_error("prepare", prepared);
  }
  return {};
}

Pcm::Place Pcm::place() const {
  Place found;
  snd_pcm_info_t* info = nullptr;
  if (snd_pcm_info_malloc(&info) < 0) return found;
  if (snd_pcm_info(handle_->pcm, info) == 0) {
    found.card = snd_pcm_info_get_card(info);
    found.device = snd_pcm_info_get_device(info);
    found.subdevice = snd_pcm_info_get_subdevice(info);
  }
  snd_pcm_info_free(info);
  return found;
}

int Pcm::owner_pid() const {
  const Place at = place();
  if (at.card < 0) return -ENOENT;
  const std::string status = "/proc/asound/card" + std::to_string(at.card) + "/pcm" + std::to_string(at.device) +
                             "p/sub" + std::to_string(at.subdevice) + "/status";
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("owner_pid")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) break;
    const int pid = std::atoi(line.c_str() + colon + 1);
    return pid > 0 ? pid : -ENOENT;
  }
  return -ENOENT;
}

Result<Pcm::Readback> Pcm::readback() const {
  HwParams hw;
  if (hw.params == nullptr) return Error("hw_params: out of memory", std::string(kOther));
  if (const int got = snd_pcm_hw_params_current(handle_->pcm, hw.params); got < 0) return make_error("readback", got);
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned rate = 0;
  unsigned channels = 0;
  int direction = 0;
  snd_pcm_hw_params_get_format(hw.params, &format);
  snd_pcm_hw_params_get_rate(hw.params, &rate, &direction);
  snd_pcm_hw_params_get_channels(hw.params, &channels);
  const auto known = from_alsa(format);
  if (!known) return Error("readback: format " + std::to_string(static_cast<int>(format)), std::string(kOther));
  return Readback{*known, rate, channels};
}

Status Pcm::write(std::span<const std::uint8_t> interleaved) {
  const std::size_t frame_bytes = static_cast<std::size_t>(bytes_per_sample(format_)) * channels_;
  if (frame_bytes == 0) return Error("write before configure", std::string(kOther));
  const std::uint8_t* next = interleaved.data();
  snd_pcm_uframes_t remaining = interleaved.size() / frame_bytes;
  while (remaining > 0) {
    const snd_pcm_sframes_t written = snd_pcm_writei(handle_->pcm, next, remaining);
    if (written >= 0) {
      next += static_cast<std::size_t>(written) * frame_bytes;
      remaining -= static_cast<snd_pcm_uframes_t>(written);
      continue;
    }
    const int code = static_cast<int>(written);
    if (code == -EPIPE) ++underruns_;
    if (code == -EPIPE || code == -ESTRPIPE || code == -EINTR) {
      if (const int recovered = snd_pcm_recover(handle_->pcm, code, 1); recovered == 0) continue;
    }
    return make_error("write", code);
  }
  return {};
}

Status Pcm::drain() {
  if (const int drained = snd_pcm_drain(handle_->pcm); drained < 0) return make_error("drain", drained);
  // Ready for the next write: a drained PCM stays stopped until it is prepared again.
  if (const int prepared = snd_pcm_prepare(handle_->pcm); prepared < 0) return make_error("prepare", prepared);
  return {};
}

void Pcm::drop() { snd_pcm_drop(handle_->pcm); }

}  // namespace corvane::alsa

namespace corvane::alsa {

std::vector<PcmHint> list_output_hints_in(const std::string& config_text) {
  std::vector<PcmHint> hints;
  snd_config_t* top = nullptr;
  if (snd_config_top(&top) < 0) return hints;
  snd_input_t* input = nullptr;
  if (snd_input_buffer_open(&input, config_text.data(), static_cast<ssize_t>(config_text.size())) == 0) {
    const int loaded = snd_config_load(top, input);
    snd_input_close(input);
    snd_config_t* pcms = nullptr;
    if (loaded == 0 && snd_config_search(top, "pcm", &pcms) == 0) {
      snd_config_iterator_t position;
      snd_config_iterator_t next;
      snd_config_for_each(position, next, pcms) {
        snd_config_t* entry = snd_config_iterator_entry(position);
        const char* id = nullptr;
        snd_config_t* description = nullptr;
        const char* text = nullptr;
        if (snd_config_get_id(entry, &id) < 0 || snd_config_search(entry, "hint.description", &description) < 0 ||
            snd_config_get_string(description, &text) < 0) {
          continue;
        }
        hints.push_back({id, text});
      }
    }
  }
  snd_config_delete(top);
  return hints;
}

namespace {

// An integer, or a text holding a card index or a card id.
std::optional<int> card_value(snd_config_t* node) {
  long number = 0;
  if (snd_config_get_integer(node, &number) == 0) return static_cast<int>(number);
  const char* text = nullptr;
  if (snd_config_get_string(node, &text) < 0 || text == nullptr || *text == '\0') return std::nullopt;
  const int index = snd_card_get_index(text);
  if (index >= 0) return index;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end != text && *end == '\0') return static_cast<int>(parsed);
  return std::nullopt;
}

std::optional<DefaultCard> default_card_in(snd_config_t* top) {
  snd_config_t* card_node = nullptr;
  if (snd_config_search(top, "defaults.pcm.card", &card_node) < 0) return std::nullopt;
  const auto card = card_value(card_node);
  if (!card || *card < 0) return std::nullopt;
  DefaultCard found{*card, 0};
  snd_config_t* device_node = nullptr;
  long device = 0;
  if (snd_config_search(top, "defaults.pcm.device", &device_node) == 0 &&
      snd_config_get_integer(device_node, &device) == 0 && device >= 0) {
    found.device = static_cast<int>(device);
  }
  return found;
}

}  // namespace

std::optional<DefaultCard> configured_default_card(const std::optional<std::string>& config_text) {
  if (!config_text) {
    if (snd_config_update() < 0 || snd_config == nullptr) return std::nullopt;
    return default_card_in(snd_config);
  }
  snd_config_t* top = nullptr;
  if (snd_config_top(&top) < 0) return std::nullopt;
  std::optional<DefaultCard> found;
  snd_input_t* input = nullptr;
  if (snd_input_buffer_open(&input, config_text->data(), static_cast<ssize_t>(config_text->size())) == 0) {
    if (snd_config_load(top, input) == 0) found = default_card_in(top);
    snd_input_close(input);
  }
  snd_config_delete(top);
  return found;
}

}  // namespace corvane::alsa
