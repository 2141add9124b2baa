#include "corvane-local/scanner/change_detection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "corvane-local/clock_text.hpp"
#include "common/utf8.hpp"
#include "corvane-local/error.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/mtime_tolerance.hpp"

namespace corvane::local::scanner::change_detection {
namespace {

std::string system_error_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

std::int64_t time_ns(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(at.tv_nsec);
}

// `below` is a key or the names below the root, "" for the root itself.
std::filesystem::path absolute_for(const std::filesystem::path& root, const std::string& below) {
  return below.empty() ? root : root / below;
}

// An open directory whose child directories may still wait to be listed: they are looked at
// and opened relative to it, so no lookup walks the path down from the root again.
class OpenDir {
 public:
  OpenDir(int fd, std::atomic<std::size_t>& held) : fd_(fd), held_(held) { held_.fetch_add(1); }
  ~OpenDir() {
    ::close(fd_);
    held_.fetch_sub(1);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<std::size_t>& held_;
};

// Directories kept open for their children at once: about the depth of the tree times the
// listing threads. Past that many, a directory's children are opened by their whole path
// instead, so a very deep tree cannot run the process out of descriptors.
constexpr std::size_t kMaxHeldDirs = 128;

// Threads listing one tree at once. Listing is mostly waiting on the file system (the disk's or
// the share's round trips); a few threads overlap those without flooding a network share.
constexpr unsigned kMaxListingThreads = 4;

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;

struct DirIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const DirIdentity&) const = default;
};

struct DirIdentityHash {
  std::size_t operator()(const DirIdentity& id) const noexcept {
    return std::hash<ino_t>{}(id.inode) ^ (std::hash<dev_t>{}(id.device) * 0x9e3779b97f4a7c15ULL);
  }
};

struct PendingDir {
  // Open while this directory waits; null for the root and past kMaxHeldDirs.
  std::shared_ptr<const OpenDir> parent;
  std::string relative;  // the names below the root as the file system has them
  std::size_t name_at;   // where the last name starts in `relative`
  std::string key;       // `relative` as lossy UTF-8
};

using Entries = std::map<std::string, DirEntrySnapshot>;

// Where a listing that came back with room to spare has given every entry: a local file system
// whose readdir fills the buffer until the directory ends. Elsewhere (a FUSE or network share
// answers a reply at a time) only an empty listing ends a directory.
struct ShortListingEnds {
  std::optional<dev_t> device;
};

ShortListingEnds short_listing_ends(const std::filesystem::path& root, const struct stat& root_status) {
  constexpr long kExt4 = 0xEF53, kTmpfs = 0x01021994;
  struct statfs info {};
  if (::statfs(root.c_str(), &info) != 0) return {};
  if (info.f_type != kExt4 && info.f_type != kTmpfs) return {};
  return {root_status.st_dev};
}

enum class Listing { Listed, Skipped, SeenBefore };

// Opens `dir`. A name that turns out to be no directory (a link to a file, a name gone since its
// parent was listed) is skipped, as one bad entry always was; a directory that cannot be opened
// fails the whole capture, unless it was entered already by another path.
template <typename Visit>
Result<int> open_pending(const std::filesystem::path& root, const PendingDir& dir, Visit& visit) {
  const char* name = dir.relative.c_str() + dir.name_at;
  // Flags as opendir uses them; without O_NOFOLLOW a link to a directory is followed.
  const int fd = dir.parent != nullptr ? ::openat(dir.parent->fd(), name, kOpenFlags)
                                       : ::openat(AT_FDCWD, absolute_for(root, dir.relative).c_str(), kOpenFlags);
  if (fd >= 0) return fd;
  const int code = errno;
  if (dir.relative.empty()) return errors::io(root, system_error_text(code));
  struct stat status {};
  // Follows links, as stat does.
  const int looked = dir.parent != nullptr ? ::fstatat(dir.parent->fd(), name, &status, 0)
                                           : ::stat(absolute_for(root, dir.relative).c_str(), &status);
  if (looked != 0 || !S_ISDIR(status.st_mode)) return -1;
  if (!visit(DirIdentity{status.st_dev, status.st_ino})) return -1;
  return errors::io(absolute_for(root, dir.relative), system_error_text(code));
}

// Records `dir` in `entries` and appends its child directories to `children`. `visit` tells
// whether a directory is entered for the first time.
template <typename Visit>
Result<Listing> list_dir(const std::filesystem::path& root, PendingDir& dir, Entries& entries,
                         std::vector<char>& buffer, std::atomic<std::size_t>& held,
                         const ShortListingEnds& local, Visit& visit, std::vector<PendingDir>& children) {
  // The directory is opened before it is looked at: its status then comes from the open
  // descriptor, with no second lookup of its name. The entries are read straight into one
  // buffer: a DIR would stat the descriptor again and allocate its own buffer for every directory.
  auto opened = open_pending(root, dir, visit);
  dir.parent.reset();
  if (!opened) return std::move(opened).error();
  if (*opened < 0) return Listing::Skipped;
  auto open = std::make_shared<const OpenDir>(*opened, held);
  struct stat status {};
  if (::fstat(open->fd(), &status) != 0) {
    const int code = errno;
    return errors::io(absolute_for(root, dir.relative), system_error_text(code));
  }
  if (!S_ISDIR(status.st_mode)) return Listing::Skipped;
  if (!visit(DirIdentity{status.st_dev, status.st_ino})) return Listing::SeenBefore;
  // The key of every name below is this one plus the name: lossy UTF-8 never joins bytes
  // across a '/', so that is the whole path's key.
  const std::string& key =
      entries.insert_or_assign(std::move(dir.key), DirEntrySnapshot{time_ns(status.st_mtim)}).first->first;
  const bool short_listing_ends = local.device == status.st_dev;

  // Under the cap the children share this directory; past it they go by their path.
  const bool hold = held.load() <= kMaxHeldDirs;
  for (;;) {
    const ssize_t filled = ::getdents64(open->fd(), buffer.data(), buffer.size());
    if (filled < 0) {
      const int code = errno;
      return errors::io(absolute_for(root, dir.relative), system_error_text(code));
    }
    if (filled == 0) break;
    for (ssize_t at = 0; at < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.front() == '.' && utf8::is_valid_utf8(name)) continue;
      // Only directories are recorded: an entry the directory itself says is neither a
      // directory nor a link (a music file, mostly) is passed over. A link, or an entry the file
      // system does not type (DT_UNKNOWN), is tried as a directory when its turn comes.
      if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
      PendingDir child{hold ? open : nullptr, {}, 0, {}};
      child.relative.reserve(dir.relative.size() + 1 + name.size());
      child.relative = dir.relative;
      if (!child.relative.empty()) child.relative += '/';
      child.name_at = child.relative.size();
      child.relative += name;
      child.key = key;
      if (!child.key.empty()) child.key += '/';
      child.key += paths::utf8_lossy(name);
      children.push_back(std::move(child));
    }
    // Room for another entry was left, so the directory has no more.
    if (short_listing_ends && static_cast<std::size_t>(filled) + sizeof(dirent64) <= buffer.size()) break;
  }
  return Listing::Listed;
}

// One directory after the other, depth first: the order that decides which path a directory
// reached by several (through links) is recorded under.
Result<Entries> capture_in_order(const std::filesystem::path& root, const ShortListingEnds& local) {
  Entries entries;
  // Links are followed, so a link back up the tree would recurse until the paths grow too
  // long; each real directory is entered once instead.
  std::unordered_set<DirIdentity, DirIdentityHash> visited;
  auto visit = [&](const DirIdentity& id) { return visited.insert(id).second; };
  std::atomic<std::size_t> held = 0;
  std::vector<char> buffer(32 * 1024);
  std::vector<PendingDir> stack;
  stack.push_back({nullptr, {}, 0, {}});
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    if (auto listed = list_dir(root, dir, entries, buffer, held, local, visit, stack); !listed) {
      return std::move(listed).error();
    }
  }
  return entries;
}

// The same listing on several threads. A tree where some directory is reached twice (through a
// link), or where any directory fails, gets none: the in-order capture then decides, so the
// result (the path a directory is kept under, the error reported) is always the in-order one.
std::optional<Entries> capture_in_parallel(const std::filesystem::path& root, const ShortListingEnds& local,
                                           unsigned threads) {
  // Declared first, so that it outlives every waiting directory's open parent.
  std::atomic<std::size_t> held = 0;
  std::mutex mutex;
  std::condition_variable more;
  std::vector<PendingDir> stack;
  std::size_t busy = 0;
  bool abandoned = false;
  // Its own lock: a directory is marked once it is open, while the others take from the stack.
  std::mutex visited_mutex;
  std::unordered_set<DirIdentity, DirIdentityHash> visited;
  auto visit = [&](const DirIdentity& id) {
    std::lock_guard marking(visited_mutex);
    return visited.insert(id).second;
  };
  std::vector<Entries> found(threads);
  stack.push_back({nullptr, {}, 0, {}});

  auto work = [&](Entries& entries) {
    std::vector<char> buffer(32 * 1024);
    std::vector<PendingDir> children;
    std::unique_lock lock(mutex);
    for (;;) {
      more.wait(lock, [&] { return abandoned || !stack.empty() || busy == 0; });
      if (abandoned || stack.empty()) break;
      PendingDir dir = std::move(stack.back());
      stack.pop_back();
      ++busy;
      lock.unlock();
      children.clear();
      const auto listed = list_dir(root, dir, entries, buffer, held, local, visit, children);
      dir = PendingDir{};
      lock.lock();
      --busy;
      if (!listed || *listed == Listing::SeenBefore) {
        abandoned = true;
        break;
      }
      for (PendingDir& child : children) stack.push_back(std::move(child));
      // This thread takes the next directory itself; the others are woken for the rest, all of
      // them once nothing is left to list.
      if (stack.empty() && busy == 0) {
        more.notify_all();
      } else {
        for (std::size_t i = 1; i < std::min<std::size_t>(children.size(), threads); ++i) more.notify_one();
      }
      children.clear();
    }
    more.notify_all();
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&, i] { work(found[i]); });
    work(found[0]);
  }
  // Waiting children hold their parents open; they go before the descriptors' counter does.
  stack.clear();
  if (abandoned) return std::nullopt;
  Entries entries = std::move(found[0]);
  for (unsigned i = 1; i < threads; ++i) entries.merge(found[i]);
  return entries;
}

unsigned listing_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxListingThreads);
}

}  // namespace

Result<DirTreeSnapshot> capture_dir_tree_snapshot(const std::filesystem::path& root) {
  struct stat root_status {};
  if (::stat(root.c_str(), &root_status) != 0) return errors::io(root, system_error_text(errno));
  const ShortListingEnds local = short_listing_ends(root, root_status);
  DirTreeSnapshot snapshot;
  const unsigned threads = listing_threads();
  std::optional<Entries> parallel = threads > 1 ? capture_in_parallel(root, local, threads) : std::nullopt;
  if (parallel) {
    snapshot.entries = std::move(*parallel);
  } else {
    auto in_order = capture_in_order(root, local);
    if (!in_order) return std::move(in_order).error();
    snapshot.entries = std::move(*in_order);
  }
  snapshot.recorded_at = catalogue_now_text();
  return snapshot;
}

Result<std::vector<std::filesystem::path>> find_changed_subtree_roots(
    const std::filesystem::path& root, const StoredDirTree& stored) {
  auto current = capture_dir_tree_snapshot(root);
  if (!current.ok()) return std::move(current).error();
  std::vector<std::string> changed;
  // Both are in key order, so one pass pairs each directory with its stored one.
  const std::vector<StoredDir>& dirs = stored.dirs();
  auto previous = dirs.begin();
  for (const auto& [key, entry] : current->entries) {
    while (previous != dirs.end() && previous->key < key) ++previous;
    const bool known = previous != dirs.end() && previous->key == key;
    if (!known || (previous->modified_ns != entry.modified_ns &&
                   !mtime_tolerance::mtimes_match_for_path(previous->modified_ns, entry.modified_ns,
                                                           paths::storage_path_string(absolute_for(root, key))))) {
      changed.push_back(key);
    }
  }
  std::stable_sort(changed.begin(), changed.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  std::vector<std::string> kept;
  for (const std::string& key : changed) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& outer) {
      return key == outer ||
             (key.size() > outer.size() && key.compare(0, outer.size(), outer) == 0 &&
              key[outer.size()] == '/');
    });
    if (!covered) kept.push_back(key);
  }
  std::vector<std::filesystem::path> roots;
  roots.reserve(kept.size());
  for (const std::string& key : kept) roots.push_back(absolute_for(root, key));
  return roots;
}

bool path_in_subtree_scope(std::string_view path, const std::vector<std::string>& roots) {
  if (roots.empty()) return true;
  for (const std::string& root : roots) {
    if (path == root) return true;
    std::string prefix = root;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';
    if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace corvane::local::scanner::change_detection
