#include "local_library/sources/sources_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fs.hpp"
#include "common/thread_name.hpp"
#include "local_library/sources/source_health.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"

namespace corvane::sources {
namespace {

constexpr std::string_view kSourcesWatcherTarget = "corvane_connector_core::sources";

}  // namespace

SourcesChangeCallback make_sources_change_callback(std::shared_ptr<source_health::SourceHealthController> controller,
                                                   std::function<void()> spawn_boot_catalog_scan_if_needed) {
  return [controller = std::move(controller), boot = std::move(spawn_boot_catalog_scan_if_needed)](std::uint64_t hash) {
    if (controller) controller->signal_reload(hash);
    if (boot) boot();
  };
}

SourcesFileWatcher::SourcesFileWatcher(std::shared_ptr<SharedSourceList> list, SourcesChangeCallback callback,
                                       std::chrono::milliseconds debounce, bool follow_own_writes)
    : list_(std::move(list)),
      callback_(std::move(callback)),
      debounce_(debounce),
      follow_own_writes_(follow_own_writes) {}

SourcesFileWatcher::~SourcesFileWatcher() { stop(); }

bool SourcesFileWatcher::start() {
  const std::filesystem::path path = sources_json_path();
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    CORVANE_LOG_WARN(kSourcesWatcherTarget, "[Sources] cannot determine parent directory for file watcher");
    return false;
  }
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    CORVANE_LOG_ERROR(kSourcesWatcherTarget, "[Sources] failed to create file watcher: {}", std::strerror(errno));
    return false;
  }
  (void)fs::create_private_dirs(folder);
  if (::inotify_add_watch(inotify_fd_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY) < 0) {
    CORVANE_LOG_ERROR(kSourcesWatcherTarget, "[Sources] failed to watch {}: {}", folder.string(), std::strerror(errno));
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return false;
  }
  CORVANE_LOG_INFO(kSourcesWatcherTarget, "[Sources] watching {} for changes", path.string());
  last_hash_ = sources_json_content_hash();
  thread_ = std::thread([this] { run(); });
  return true;
}

void SourcesFileWatcher::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (inotify_fd_ >= 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
}

void SourcesFileWatcher::run() {
  thread_name::set_current("sources-watch");
  alignas(inotify_event) char buffer[16 * 1024];
  while (!stop_.load()) {
    pollfd waiting{inotify_fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 100);
    if (ready < 0 && errno != EINTR) {
      CORVANE_LOG_WARN(kSourcesWatcherTarget, "[Sources] file watcher error: {}", std::strerror(errno));
      continue;
    }
    if (ready <= 0) continue;
    bool relevant = false;
    for (;;) {
      const ssize_t length = ::read(inotify_fd_, buffer, sizeof(buffer));
      if (length <= 0) break;
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string_view(event->name) == kFileName &&
            (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY)) != 0) {
          relevant = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    if (relevant) consider_change();
  }
}

void SourcesFileWatcher::consider_change() {
  std::this_thread::sleep_for(debounce_);
  const std::optional<std::uint64_t> hash = sources_json_content_hash();
  if (hash == last_hash_) return;
  // This process's own write: the caller already holds the list it wrote.
  if (!follow_own_writes_ && hash && hash == last_own_write_hash()) {
    last_hash_ = hash;
    return;
  }
  auto fresh = read_sources_json();
  if (!fresh) {
    CORVANE_LOG_WARN(kSourcesWatcherTarget, "[Sources] failed to reload after file change: {}", fresh.error().message);
    return;
  }
  CORVANE_LOG_INFO(kSourcesWatcherTarget, "[Sources] reloaded {} sources from disk", fresh->size());
  std::unique_lock lock(list_->mutex);
  list_->sources = std::move(*fresh);
  last_hash_ = hash;
  reloads_.fetch_add(1);
  if (callback_ && hash) callback_(*hash);
}

}  // namespace corvane::sources
