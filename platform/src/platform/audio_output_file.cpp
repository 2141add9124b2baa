// File-backed output devices: each records the bytes written to it in its capture file, one
// segment per configuration (listed in "<capture>.segments" as "offset format rate channels"),
// and behaves like hardware where a test needs it to: writes are paced in real time when the
// device says so, a second holder (in this process or another) is refused as busy through a
// lock on "<capture>.lock", every open is counted in "<capture>.opens", and while
// "<capture>.gone" exists the device is absent and its writes fail as a lost device.
// Each open and configuration answers the steps of the ALSA calls it stands in for; the first
// configurations of a hold can be made to fail on demand ("configure_errors", errno names
// answered one per configuration at the hardware-parameter apply), and an exclusive open can
// be made to stall ("open_stall_ms") as a device stuck in its open does. Opened shared, a device
// takes float samples at any rate into "<capture>.shared" and leaves the device to other
// shared holders; it is busy while someone holds it exclusively, and the other way round.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/audio_output.hpp"

namespace corvane::platform::audio_output {
namespace {

using Clock = std::chrono::steady_clock;

struct FileDeviceSpec {
  OutputDevice device;
  std::vector<SampleFormat> formats;
  std::vector<std::uint32_t> rates;
  unsigned max_channels = 2;
  std::string capture;
  bool realtime = true;
  std::size_t period_frames = 1024;
  bool is_default = false;
  std::string gone_marker;
  std::deque<int> configure_errors;  // negative errno values
  bool any_rate = false;  // the shared mixer's route resamples
  std::chrono::milliseconds open_stall{0};  // an exclusive open stuck this long before it answers
};

int errno_of(std::string_view name) {
  constexpr std::pair<std::string_view, int> kNames[] = {{"EBUSY", EBUSY},   {"EINVAL", EINVAL}, {"ENODEV", ENODEV},
                                                         {"ENXIO", ENXIO},   {"EBADFD", EBADFD}, {"ENOENT", ENOENT},
                                                         {"EIO", EIO},       {"ENOSYS", ENOSYS}, {"EPIPE", EPIPE}};
  for (const auto& [known, value] : kNames) {
    if (known == name) return -value;
  }
  return -EIO;
}

// The process holding an exclusive lock on `path`, as the kernel lists it in /proc/locks.
int flock_holder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -ENOENT;
  const std::string inode = ":" + std::to_string(info.st_ino);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && access == "WRITE" && where.ends_with(inode)) return std::atoi(pid.c_str());
  }
  return -ENOENT;
}

std::vector<FileDeviceSpec> read_specs(const std::string& list_path) {
  std::vector<FileDeviceSpec> specs;
  std::ifstream in(list_path);
  if (!in) return specs;
  const auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_array()) return specs;
  for (const auto& entry : parsed) {
    if (!entry.is_object() || !entry.contains("capture") || !entry["capture"].is_string()) continue;
    FileDeviceSpec spec;
    spec.device.name = entry.value("name", "");
    spec.device.uid = entry.value("uid", "");
    spec.device.manufacturer = entry.value("manufacturer", "");
    spec.device.transport = entry.value("transport", "usb");
    spec.device.can_hold = entry.value("can_hold", true);
    spec.capture = entry["capture"].get<std::string>();
    spec.device.address = "file:" + spec.capture;
    for (const auto& name : entry.value("formats", nlohmann::json::array({"S16_LE", "S24_3LE", "S32_LE"}))) {
      if (!name.is_string()) continue;
      if (const auto format = parse_format_name(name.get<std::string>())) spec.formats.push_back(*format);
    }
    for (const auto& rate : entry.value("rates", nlohmann::json::array({44100, 48000, 88200, 96000, 176400, 192000}))) {
      if (rate.is_number_integer() && rate.get<std::int64_t>() > 0) spec.rates.push_back(rate.get<std::uint32_t>());
    }
    spec.max_channels = entry.value("channels", 2u);
    spec.realtime = entry.value("realtime", true);
    spec.period_frames = std::max<std::size_t>(16, entry.value("period_frames", std::size_t{1024}));
    spec.is_default = entry.value("default", false);
    spec.gone_marker = spec.capture + ".gone";
    spec.open_stall = std::chrono::milliseconds(entry.value("open_stall_ms", 0));
    for (const auto& name : entry.value("configure_errors", nlohmann::json::array())) {
      if (name.is_string()) spec.configure_errors.push_back(errno_of(name.get<std::string>()));
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

bool is_gone(const FileDeviceSpec& spec) { return std::filesystem::exists(spec.gone_marker); }

void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

class FileHandle final : public DeviceHandle {
 public:
  FileHandle(FileDeviceSpec spec, int lock_fd, std::string lock_path)
      : spec_(std::move(spec)), lock_fd_(lock_fd), lock_path_(std::move(lock_path)) {}
  ~FileHandle() override {
    if (capture_fd_ >= 0) ::close(capture_fd_);
    ::close(lock_fd_);  // releases the lock
  }
  FileHandle(const FileHandle&) = delete;
  using DeviceHandle::configure;
  FileHandle& operator=(const FileHandle&) = delete;

  std::vector<AcceptedFormat> accepted_formats() override {
    std::vector<AcceptedFormat> accepted;
    for (const SampleFormat format : spec_.formats) accepted.push_back({format, spec_.rates, 1, spec_.max_channels});
    return accepted;
  }

  Status configure(const StreamFormat& format, const StepTrace& trace) override {
    const auto step = [&](const char* name, int status) {
      if (trace) trace(name, status);
      return status;
    };
    if (is_gone(spec_)) {
      step("snd_pcm_hw_params_any", -ENODEV);
      return Error("configure: No such device", std::string(kDeviceGone));
    }
    step("snd_pcm_hw_params_any", 0);
    step("snd_pcm_hw_params_set_access", 0);
    const bool format_ok = std::find(spec_.formats.begin(), spec_.formats.end(), format.format) != spec_.formats.end();
    const bool channels_ok = format.channels > 0 && format.channels <= spec_.max_channels;
    const bool rate_ok = format.rate > 0 && (spec_.any_rate || std::find(spec_.rates.begin(), spec_.rates.end(),
                                                                         format.rate) != spec_.rates.end());
    const auto refused = [](const std::string& what) { return Error(what + ": Invalid argument", std::string(kRefused)); };
    if (step("snd_pcm_hw_params_set_format", format_ok ? 0 : -EINVAL) != 0) {
      return refused("format " + std::string(alsa::format_name(format.format)));
    }
    if (step("snd_pcm_hw_params_set_channels", channels_ok ? 0 : -EINVAL) != 0) {
      return refused("channels " + std::to_string(format.channels));
    }
    if (step("snd_pcm_hw_params_set_rate", rate_ok ? 0 : -EINVAL) != 0) {
      return refused("rate " + std::to_string(format.rate));
    }
    int applied = 0;
    if (!spec_.configure_errors.empty()) {
      applied = spec_.configure_errors.front();
      spec_.configure_errors.pop_front();
    }
    if (step("snd_pcm_hw_params", applied) != 0) {
      const bool gone = applied == -ENODEV || applied == -ENXIO || applied == -EBADFD;
      return Error("hw_params: " + std::string(std::strerror(-applied)),
                   std::string(gone ? kDeviceGone : applied == -EINVAL ? kRefused : alsa::kOther));
    }
    if (capture_fd_ < 0) {
      capture_fd_ = ::open(spec_.capture.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (capture_fd_ < 0) return Error("open capture: " + std::string(std::strerror(errno)));
    }
    const auto offset = std::filesystem::file_size(spec_.capture);
    append_line(spec_.capture + ".segments", std::to_string(offset) + " " + std::string(alsa::format_name(format.format)) +
                                                 " " + std::to_string(format.rate) + " " +
                                                 std::to_string(format.channels));
    format_ = format;
    configured_ = true;
    frames_queued_ = 0;
    started_ = false;
    step("snd_pcm_prepare", 0);
    return {};
  }

  int holder_pid() const override { return flock_holder(lock_path_); }
  unsigned stream_id() const override { return 0; }

  Result<StreamFormat> readback() const override {
    if (!configured_) return Error("readback: not configured");
    return format_;
  }
  std::size_t period_frames() const override { return spec_.period_frames; }

  Status write(std::span<const std::uint8_t> interleaved) override {
    if (!configured_) return Error("write before configure");
    if (is_gone(spec_)) return Error("write: No such device", std::string(kDeviceGone));
    const std::size_t frame_bytes = static_cast<std::size_t>(alsa::bytes_per_sample(format_.format)) * format_.channels;
    const std::size_t frames = interleaved.size() / frame_bytes;
    if (spec_.realtime) pace(frames);
    std::size_t done = 0;
    const std::size_t bytes = frames * frame_bytes;
    while (done < bytes) {
      const ssize_t wrote = ::write(capture_fd_, interleaved.data() + done, bytes - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return Error("write: " + std::string(std::strerror(errno)));
      done += static_cast<std::size_t>(wrote);
    }
    return {};
  }

  std::uint64_t underruns() const override { return underruns_; }

  Status drain() override {
    if (spec_.realtime && started_) {
      const auto end = start_ + frames_to_duration(frames_queued_);
      std::this_thread::sleep_until(end);
    }
    // Played out: the next write starts the device again, no underrun.
    started_ = false;
    frames_queued_ = 0;
    return {};
  }

 private:
  Clock::duration frames_to_duration(std::uint64_t frames) const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(frames) / static_cast<double>(std::max<std::uint32_t>(1, format_.rate))));
  }

  // A device buffer of four periods drains at the configured rate: a write waits for room,
  // and one that comes after the buffer ran dry is an underrun (playing restarts from it).
  void pace(std::size_t frames) {
    const auto now = Clock::now();
    if (!started_) {
      start_ = now;
      started_ = true;
    }
    const auto played = static_cast<std::uint64_t>(std::chrono::duration<double>(now - start_).count() * format_.rate);
    if (played > frames_queued_) {
      ++underruns_;
      start_ = now - frames_to_duration(frames_queued_);
    }
    const std::uint64_t capacity = spec_.period_frames * 4;
    if (frames_queued_ + frames > capacity) {
      std::this_thread::sleep_until(start_ + frames_to_duration(frames_queued_ + frames - capacity));
    }
    frames_queued_ += frames;
  }

  FileDeviceSpec spec_;
  int lock_fd_;
  std::string lock_path_;
  int capture_fd_ = -1;
  StreamFormat format_;
  bool configured_ = false;
  bool started_ = false;
  Clock::time_point start_;
  std::uint64_t frames_queued_ = 0;
  std::atomic<std::uint64_t> underruns_{0};
};

class FileOutputs final : public AudioOutputs {
 public:
  explicit FileOutputs(std::string list_path) : list_path_(std::move(list_path)) {}
  using AudioOutputs::open;

  std::vector<OutputDevice> list_devices() override {
    std::vector<OutputDevice> devices;
    for (const auto& spec : read_specs(list_path_)) {
      if (!is_gone(spec)) devices.push_back(spec.device);
    }
    return devices;
  }

  Result<std::unique_ptr<DeviceHandle>> open(const OutputDevice& device, const StepTrace& trace) override {
    return open_as(device, trace, false);
  }
  Result<std::unique_ptr<DeviceHandle>> open_shared(const OutputDevice& device, const StepTrace& trace) override {
    return open_as(device, trace, true);
  }

  Result<std::string> default_output_uid() override {
    std::lock_guard lock(mutex_);
    if (chosen_default_) return *chosen_default_;
    for (const auto& spec : read_specs(list_path_)) {
      if (spec.is_default && !is_gone(spec)) return spec.device.uid;
    }
    return Error("no system default output");
  }

  Status set_default_output(const OutputDevice& device) override {
    std::lock_guard lock(mutex_);
    chosen_default_ = device.uid;
    return {};
  }

 private:
  Result<std::unique_ptr<DeviceHandle>> open_as(const OutputDevice& device, const StepTrace& trace, bool shared) {
    const auto answer = [&](int status) {
      if (trace) trace("snd_pcm_open", status);
    };
    for (auto& spec : read_specs(list_path_)) {
      if (spec.device.address != device.address) continue;
      if (is_gone(spec)) {
        answer(-ENODEV);
        return Error("open " + device.address + ": No such device", std::string(kDeviceGone));
      }
      if (!shared && spec.open_stall.count() > 0) std::this_thread::sleep_for(spec.open_stall);
      const std::string lock_path = spec.capture + ".lock";
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return Error("open " + lock_path + ": " + std::strerror(errno));
      if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        ::close(fd);
        answer(-EBUSY);
        return Error("open " + device.address + ": Device or resource busy", std::string(kBusy));
      }
      answer(0);
      if (shared) {
        spec.capture += ".shared";
        spec.formats = {SampleFormat::FLOAT_LE};
        spec.any_rate = true;
        spec.configure_errors.clear();
      } else {
        append_line(spec.capture + ".opens", std::to_string(::getpid()));
      }
      return std::unique_ptr<DeviceHandle>(std::make_unique<FileHandle>(std::move(spec), fd, lock_path));
    }
    answer(-ENODEV);
    return Error("open " + device.address + ": No such device", std::string(kDeviceGone));
  }

  std::string list_path_;
  std::mutex mutex_;  // guards chosen_default_
  std::optional<std::string> chosen_default_;
};

// File devices first (tests list theirs), then ALSA's.
class CombinedOutputs final : public AudioOutputs {
 public:
  CombinedOutputs(std::unique_ptr<AudioOutputs> files, std::unique_ptr<AudioOutputs> alsa)
      : files_(std::move(files)), alsa_(std::move(alsa)) {}
  using AudioOutputs::open;

  std::vector<OutputDevice> list_devices() override {
    std::vector<OutputDevice> devices;
    if (files_) devices = files_->list_devices();
    auto more = alsa_->list_devices();
    devices.insert(devices.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return devices;
  }
  Result<std::unique_ptr<DeviceHandle>> open(const OutputDevice& device, const StepTrace& trace) override {
    return backend_of(device).open(device, trace);
  }
  Result<std::unique_ptr<DeviceHandle>> open_shared(const OutputDevice& device, const StepTrace& trace) override {
    return backend_of(device).open_shared(device, trace);
  }
  Result<std::string> default_output_uid() override {
    if (files_) {
      if (auto uid = files_->default_output_uid()) return uid;
    }
    return alsa_->default_output_uid();
  }
  Status set_default_output(const OutputDevice& device) override {
    return backend_of(device).set_default_output(device);
  }

 private:
  AudioOutputs& backend_of(const OutputDevice& device) {
    if (files_ && device.address.starts_with("file:")) return *files_;
    return *alsa_;
  }
  std::unique_ptr<AudioOutputs> files_;
  std::unique_ptr<AudioOutputs> alsa_;
};

}  // namespace

std::unique_ptr<AudioOutputs> make_file_outputs(std::string list_path) {
  return std::make_unique<FileOutputs>(std::move(list_path));
}

std::unique_ptr<AudioOutputs> make_system_audio_outputs() {
  const char* list = std::getenv("CORVANE_AUDIO_OUTPUT_DEVICES");
  std::unique_ptr<AudioOutputs> files;
  if (list != nullptr && *list != '\0') files = make_file_outputs(list);
  return std::make_unique<CombinedOutputs>(std::move(files), make_alsa_outputs());
}

}  // namespace corvane::platform::audio_output
