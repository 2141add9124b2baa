#include "local_output/audio_device_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/thread_name.hpp"
#include "logging/logging.hpp"

namespace corvane::audio_device_watch {
namespace {

constexpr std::string_view kAudioDeviceWatchTarget = "corvane_connector_core::audio_devices";
// A device node appears or goes with its card; its attributes change when the user is given
// access to it at login.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kFolderGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Without a wake descriptor the thread looks at the stop flag this often.
constexpr int kStopCheckMilliseconds = 1000;

void warn_listing_slowly(std::string_view what, int error, std::chrono::milliseconds interval) {
  CORVANE_LOG_WARN(kAudioDeviceWatchTarget, "Audio device watch cannot watch {}: {} — listing devices every {} s", what,
                   std::strerror(error), std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace

bool same_devices(const DeviceList& a, const DeviceList& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& left, const auto& right) {
    return left.id == right.id && left.uid == right.uid && left.is_default == right.is_default;
  });
}

AudioDeviceWatch::AudioDeviceWatch(ListDevices list_devices, DevicesChanged on_changed, WatchOptions options)
    : list_devices_(std::move(list_devices)), on_changed_(std::move(on_changed)), options_(std::move(options)) {}

AudioDeviceWatch::~AudioDeviceWatch() { stop(); }

void AudioDeviceWatch::start() {
  if (thread_.joinable()) return;
  stopping_.store(false);
  wake_ = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  inotify_ = fs::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify_.valid()) {
    warn_listing_slowly("with inotify", errno, options_.fallback_interval);
    polling_.store(true);
  }
  thread_ = std::thread([this] { run(); });
}

void AudioDeviceWatch::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const std::uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  folder_watch_ = -1;
  parent_watch_ = -1;
  inotify_ = fs::UniqueFd();
  wake_ = fs::UniqueFd();
}

void AudioDeviceWatch::run() {
  using Clock = std::chrono::steady_clock;
  thread_name::set_current("audio-device-watch");
  previous_ = list_devices_();
  if (inotify_.valid() && !place_watches()) polling_.store(true);
  Clock::time_point next_slow_round = Clock::now() + options_.fallback_interval;
  while (!stopping_.load()) {
    int timeout = -1;
    if (polling_.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_slow_round - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (!wake_.valid() && (timeout < 0 || timeout > kStopCheckMilliseconds)) timeout = kStopCheckMilliseconds;
    pollfd waiting[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const int ready = ::poll(waiting, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      CORVANE_LOG_ERROR(kAudioDeviceWatchTarget, "Audio device watch stopped: {}", std::strerror(errno));
      return;
    }
    if (stopping_.load() || (waiting[0].revents & POLLIN) != 0) return;
    if ((waiting[1].revents & POLLIN) != 0) {
      if (read_events()) relist();
    } else if (polling_.load() && Clock::now() >= next_slow_round) {
      next_slow_round = Clock::now() + options_.fallback_interval;
      // Each slow round tries the watch again: the folder's parent may have appeared.
      if (inotify_.valid() && place_watches()) polling_.store(false);
      relist();
    }
  }
}

bool AudioDeviceWatch::place_watches() {
  const std::filesystem::path& folder = options_.device_folder;
  if (folder_watch_ < 0) {
    folder_watch_ = ::inotify_add_watch(inotify_.get(), folder.c_str(), kEntryEvents | kFolderGoneEvents | IN_ONLYDIR);
    if (folder_watch_ < 0 && errno != ENOENT && errno != ENOTDIR) {
      warn_listing_slowly(folder.string(), errno, options_.fallback_interval);
      return false;
    }
  }
  if (folder_watch_ < 0 && parent_watch_ < 0) {
    const std::filesystem::path parent = folder.parent_path();
    parent_watch_ = ::inotify_add_watch(inotify_.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (parent_watch_ < 0) {
      warn_listing_slowly(parent.string(), errno, options_.fallback_interval);
      return false;
    }
    // The folder may have been made before its parent was watched.
    folder_watch_ = ::inotify_add_watch(inotify_.get(), folder.c_str(), kEntryEvents | kFolderGoneEvents | IN_ONLYDIR);
  }
  if (folder_watch_ >= 0 && parent_watch_ >= 0) {
    (void)::inotify_rm_watch(inotify_.get(), parent_watch_);
    parent_watch_ = -1;
  }
  return true;
}

// Drains the queued events; true when the list may have changed.
bool AudioDeviceWatch::read_events() {
  alignas(inotify_event) char buffer[4096];
  const std::string folder_name = options_.device_folder.filename().string();
  bool may_have_changed = false;
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length <= 0) break;
    for (const char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        may_have_changed = true;
      } else if (folder_watch_ >= 0 && event->wd == folder_watch_) {
        if ((event->mask & (kFolderGoneEvents | IN_IGNORED)) != 0) {
          (void)::inotify_rm_watch(inotify_.get(), folder_watch_);
          folder_watch_ = -1;
        }
        if ((event->mask & (kEntryEvents | kFolderGoneEvents | IN_IGNORED)) != 0) may_have_changed = true;
      } else if (parent_watch_ >= 0 && event->wd == parent_watch_ && event->len > 0 &&
                 std::string_view(event->name) == folder_name) {
        may_have_changed = true;
      }
    }
  }
  if (folder_watch_ < 0 && !place_watches()) polling_.store(true);
  return may_have_changed;
}

void AudioDeviceWatch::relist() {
  DeviceList current = list_devices_();
  if (!same_devices(current, previous_)) on_changed_(current);
  previous_ = std::move(current);
}

}  // namespace corvane::audio_device_watch
