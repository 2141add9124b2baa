#pragma once
// Tells when the computer's audio outputs change: the list is read again only when an entry
// of the sound device folder (/dev/snd) appears, goes or changes its attributes, and a change
// in the list is told at once. A quiet machine costs the watch nothing.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "local_output/audio_devices.hpp"

namespace corvane::audio_device_watch {

using DeviceList = std::vector<audio_devices::AudioDevice>;
using ListDevices = std::function<DeviceList()>;
// Called on the watch thread with the new list.
using DevicesChanged = std::function<void(const DeviceList&)>;

struct WatchOptions {
  std::filesystem::path device_folder = "/dev/snd";
  // How often the list is read when the folder cannot be watched at all.
  std::chrono::milliseconds fallback_interval = std::chrono::seconds(60);
};

// Two lists are the same when every device keeps its id, uid and default mark.
bool same_devices(const DeviceList& a, const DeviceList& b);

class AudioDeviceWatch {
 public:
  AudioDeviceWatch(ListDevices list_devices, DevicesChanged on_changed, WatchOptions options = {});
  ~AudioDeviceWatch();
  AudioDeviceWatch(const AudioDeviceWatch&) = delete;
  AudioDeviceWatch& operator=(const AudioDeviceWatch&) = delete;

  // Starts the thread ("audio-device-watch"), which first reads the list it compares with.
  void start();
  // Returns once the thread has ended, whatever it was waiting for. Not from on_changed.
  void stop();
  // Whether the watch fell back to reading the list at fallback_interval.
  bool is_polling() const { return polling_.load(); }

 private:
  void run();
  bool place_watches();
  bool read_events();
  void relist();

  ListDevices list_devices_;
  DevicesChanged on_changed_;
  WatchOptions options_;
  DeviceList previous_;  // the watch thread's own
  fs::UniqueFd inotify_;
  fs::UniqueFd wake_;
  int folder_watch_ = -1;  // the device folder's watch, the watch thread's own
  int parent_watch_ = -1;  // its parent's while the folder is missing
  std::atomic<bool> polling_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace corvane::audio_device_watch
