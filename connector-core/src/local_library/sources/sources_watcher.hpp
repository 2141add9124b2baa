#pragma once
// Watches `library_sources.json` for changes made by another process (the background
// service, or a second copy of the app) and reloads the shared source list when its content
// really changed. The process's own writes are recognised by their content hash and ignored.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "local_library/sources/sources.hpp"

namespace corvane::source_health {
class SourceHealthController;
}

namespace corvane::sources {

struct SharedSourceList {
  mutable std::shared_mutex mutex;  // guards sources
  std::vector<LibrarySource> sources;
};

using SourcesChangeCallback = std::function<void(std::uint64_t content_hash)>;

// Tells the health monitor to reload and asks for the boot catalogue scan (which decides
// itself whether a source needs one).
SourcesChangeCallback make_sources_change_callback(std::shared_ptr<source_health::SourceHealthController> controller,
                                                   std::function<void()> spawn_boot_catalog_scan_if_needed);

class SourcesFileWatcher {
 public:
  // With `follow_own_writes` the process's own writes reload the list too (the background
  // service keeps its list from the file alone).
  SourcesFileWatcher(std::shared_ptr<SharedSourceList> list, SourcesChangeCallback callback,
                     std::chrono::milliseconds debounce = std::chrono::milliseconds(200), bool follow_own_writes = false);
  ~SourcesFileWatcher();
  SourcesFileWatcher(const SourcesFileWatcher&) = delete;
  SourcesFileWatcher& operator=(const SourcesFileWatcher&) = delete;

  // Places the watch and starts the thread; false (logged) when the watch cannot be placed.
  bool start();
  void stop();
  std::uint64_t reloads() const { return reloads_.load(); }

 private:
  void run();
  void consider_change();

  std::shared_ptr<SharedSourceList> list_;
  SourcesChangeCallback callback_;
  std::chrono::milliseconds debounce_;
  bool follow_own_writes_ = false;
  std::optional<std::uint64_t> last_hash_;
  int inotify_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reloads_{0};
  std::thread thread_;
};

}  // namespace corvane::sources
