#include "corvane-local/scanner/fs_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "corvane-local/clock_text.hpp"
#include "common/tracing.hpp"
#include "common/utf8.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::fs_walk {
namespace {

constexpr std::string_view kTarget = "corvane_local::scanner::fs_walk";

std::string system_error_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// The names in a directory that is open as `handle`, "." and ".." left out.
Result<std::vector<std::string>> read_dir_names(DIR* handle, const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (const int code = errno; code != 0) {
        return Error("read_dir entry failed for " + normalize_walk_path(dir) + ": " + system_error_text(code));
      }
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Result<EntryStatus> entry_stat(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return Error("metadata failed for " + normalize_walk_path(path) + ": " +
                 system_error_text(errno));
  }
  return EntryStatus{status.st_mode, static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

// The entry `name` of the open directory `dir_fd` (whose path is `path`'s parent), not
// following a symbolic link; for a directory also its identity (a directory that is no link
// is what a followed lookup would reach).
Result<EntryStatus> entry_stat_at(int dir_fd, const std::string& name, const std::filesystem::path& path,
                                  std::optional<WalkDirKey>& key) {
  struct stat status {};
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int code = errno;
    return Error("metadata failed for " + normalize_walk_path(path) + ": " + system_error_text(code));
  }
  if (S_ISDIR(status.st_mode)) {
    key = InodeKey{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }
  return EntryStatus{status.st_mode, static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

std::string modified_text(const timespec& modified) {
  const auto since_epoch = std::chrono::seconds(modified.tv_sec) +
                           std::chrono::nanoseconds(modified.tv_nsec);
  return catalogue_time_text(time::SystemTime(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// Hidden entries (".DS_Store", AppleDouble "._x" files, ".git"); a name that is not UTF-8 text
// is not judged by this rule.
bool is_hidden_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  return name.size() >= 2 && name.front() == '.' && utf8::is_valid_utf8(name);
}

}  // namespace

std::size_t WalkDirKeyHash::operator()(const WalkDirKey& key) const {
  const std::size_t variant = key.index() * 0x9E3779B97F4A7C15ull;
  return std::visit(
      [&](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, InodeKey>) {
          return variant ^ std::hash<std::uint64_t>{}(value.dev) ^
                 (std::hash<std::uint64_t>{}(value.ino) << 1);
        } else if constexpr (std::is_same_v<T, HighResKey>) {
          return variant ^ std::hash<std::uint64_t>{}(value.volume) ^
                 (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(value.file_id)) << 1) ^
                 std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(value.file_id >> 64));
        } else {
          return variant ^ std::hash<std::string>{}(value.key);
        }
      },
      key);
}

std::string debug_text(const WalkDirKey& key) {
  if (const auto* inode = std::get_if<InodeKey>(&key)) {
    return "Inode { dev: " + std::to_string(inode->dev) + ", ino: " + std::to_string(inode->ino) +
           " }";
  }
  if (const auto* high = std::get_if<HighResKey>(&key)) {
    std::string id;
    unsigned __int128 rest = high->file_id;
    do {
      id.insert(id.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
      rest /= 10;
    } while (rest != 0);
    return "HighRes { volume: " + std::to_string(high->volume) + ", file_id: " + id + " }";
  }
  return "Path(" + std::get<PathKey>(key).key + ")";
}

bool is_timed_out_text(std::string_view detail) {
  return detail.substr(0, io::kTimedOutPrefix.size()) == io::kTimedOutPrefix;
}

std::string normalize_walk_path(const std::filesystem::path& path) {
  return paths::storage_path_string(path);
}

WalkDirKey walk_dir_identity(const std::filesystem::path& path, std::chrono::nanoseconds limit) {
  Result<InodeKey> identity = io::run_with_timeout<InodeKey>(limit, [path]() -> Result<InodeKey> {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      return Error("file identity failed for " + normalize_walk_path(path) + ": " +
                   system_error_text(errno));
    }
    return InodeKey{static_cast<std::uint64_t>(status.st_dev),
                    static_cast<std::uint64_t>(status.st_ino)};
  });
  if (identity.ok()) return *identity;
  return PathKey{paths::canonical_path_key(normalize_walk_path(path))};
}

Result<std::uint64_t> file_len_bounded(const std::filesystem::path& path,
                                       std::chrono::nanoseconds limit) {
  return io::run_with_timeout<std::uint64_t>(limit, [path]() -> Result<std::uint64_t> {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      return Error("metadata failed for " + normalize_walk_path(path) + ": " +
                   system_error_text(errno));
    }
    return static_cast<std::uint64_t>(status.st_size);
  });
}

BoundedWalk::BoundedWalk(std::filesystem::path root) {
  pending_dirs_.push_back({std::move(root), std::nullopt, std::nullopt});
}

BoundedWalk BoundedWalk::with_subtree_roots(std::filesystem::path root,
                                            std::vector<std::filesystem::path> subtree_roots) {
  BoundedWalk walk(std::move(root));
  std::vector<std::string> scope;
  scope.reserve(subtree_roots.size());
  for (const auto& subtree : subtree_roots) scope.push_back(normalize_walk_path(subtree));
  if (!subtree_roots.empty()) {
    walk.pending_dirs_.clear();
    for (auto& subtree : subtree_roots) walk.pending_dirs_.push_back({std::move(subtree), {}, {}});
  }
  walk.subtree_scope_ = std::move(scope);
  return walk;
}

std::optional<BoundedWalkItem> BoundedWalk::next() {
  // Items already produced are delivered even after a cancel request.
  if (!ready_.empty()) {
    BoundedWalkItem item = std::move(ready_.front());
    ready_.pop_front();
    return item;
  }
  while (!scan_cancel_requested() && !pending_dirs_.empty()) {
    PendingDir dir = std::move(pending_dirs_.back());
    pending_dirs_.pop_back();
    visit(std::move(dir));
    if (!ready_.empty()) break;
  }
  if (ready_.empty()) return std::nullopt;
  BoundedWalkItem item = std::move(ready_.front());
  ready_.pop_front();
  return item;
}

void BoundedWalk::visit(PendingDir dir) {
  if (subtree_scope_ &&
      !change_detection::path_in_subtree_scope(normalize_walk_path(dir.path), *subtree_scope_)) {
    listed_ahead_.erase(dir.path.native());
    ahead_timed_out_.erase(dir.path.native());
    return;
  }
  WalkDirKey key = dir.key ? std::move(*dir.key) : walk_dir_identity(dir.path, op_timeout_);
  const std::string identity = debug_text(key);
  if (!visited_.insert(std::move(key)).second) {
    listed_ahead_.erase(dir.path.native());
    ahead_timed_out_.erase(dir.path.native());
    tracing::emit(tracing::Level::Warn, kTarget,
                  "walk: cycle skipped — directory identity already visited this pass",
                  {{"path", normalize_walk_path(dir.path)}, {"identity", identity}});
    return;
  }
  ready_.push_back(WalkDir{dir.path});
  visit_entries(dir.path, std::move(dir.resolved));
}

namespace {

// How far one bounded call lists ahead: the next subdirectories of the directory it lists, up
// to these counts, so that a tree of small folders costs one thread hop per parent folder
// instead of one per folder. What is listed ahead is held until the walk reaches it.
constexpr std::size_t kListAheadDirs = 16;
constexpr std::size_t kListAheadEntries = 4096;

// Lists `dir` and examines its entries, filling `out` under `mutex` as it goes, so that a call
// stopped by its limit still hands over what it finished.
void list_directory(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& resolved,
                    DirListing& out, std::mutex& mutex) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) {
    const int code = errno;
    Error failed("read_dir failed for " + normalize_walk_path(dir) + ": " + system_error_text(code));
    std::lock_guard lock(mutex);
    out.children.emplace(std::move(failed));
    out.complete = true;
    return;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
  auto names = read_dir_names(handle, dir);
  if (!names) {
    std::lock_guard lock(mutex);
    out.children.emplace(std::move(names).error());
    out.complete = true;
    return;
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(names->size());
  for (const auto& name : *names) paths.push_back(dir / name);
  {
    std::lock_guard lock(mutex);
    out.children.emplace(paths);
  }
  if (names->empty()) {
    std::lock_guard lock(mutex);
    out.complete = true;
    return;
  }
  if (resolved) {
    std::lock_guard lock(mutex);
    out.resolved_dir = *resolved;
  } else {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(dir, error);
    if (!error) {
      std::lock_guard lock(mutex);
      out.resolved_dir = std::move(canonical);
    }
  }
  const int dir_fd = ::dirfd(handle);
  for (std::size_t i = 0; i < names->size(); ++i) {
    std::optional<WalkDirKey> key;
    auto status = is_hidden_name(paths[i]) ? Result<EntryStatus>(EntryStatus{})
                                           : entry_stat_at(dir_fd, (*names)[i], paths[i], key);
    std::lock_guard lock(mutex);
    out.statuses.push_back(std::move(status));
    out.keys.push_back(std::move(key));
  }
  std::lock_guard lock(mutex);
  out.complete = true;
}

// The subdirectories the walk will visit below a listed directory (not hidden, no link), with
// their canonical paths when the directory's is known.
std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> walked_subdirs(
    const DirListing& listing) {
  std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> subdirs;
  if (!listing.children || !*listing.children) return subdirs;
  const auto& children = **listing.children;
  for (std::size_t i = 0; i < children.size() && i < listing.statuses.size(); ++i) {
    if (is_hidden_name(children[i]) || !listing.statuses[i].ok() || !S_ISDIR(listing.statuses[i]->mode)) continue;
    std::optional<std::filesystem::path> resolved;
    if (listing.resolved_dir) resolved = *listing.resolved_dir / children[i].filename();
    subdirs.emplace_back(children[i], std::move(resolved));
  }
  return subdirs;
}

}  // namespace

void BoundedWalk::visit_entries(const std::filesystem::path& dir,
                                std::optional<std::filesystem::path> resolved) {
  struct Progress {
    std::mutex mutex;
    DirListing own;
    // Subdirectories listed ahead, in the order they were started.
    std::vector<std::pair<std::filesystem::path, std::unique_ptr<DirListing>>> ahead;
  };
  auto progress = std::make_shared<Progress>();
  const auto ahead_of = [progress](std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> subdirs) {
    std::size_t entries = 0;
    for (std::size_t i = 0; i < subdirs.size() && i < kListAheadDirs && entries < kListAheadEntries; ++i) {
      DirListing* listing = nullptr;
      {
        std::lock_guard lock(progress->mutex);
        progress->ahead.emplace_back(subdirs[i].first, std::make_unique<DirListing>());
        listing = progress->ahead.back().second.get();
      }
      list_directory(subdirs[i].first, subdirs[i].second, *listing, progress->mutex);
      std::lock_guard lock(progress->mutex);
      if (listing->children && *listing->children) entries += (*listing->children)->size();
    }
  };

  if (const auto timed_out = ahead_timed_out_.find(dir.native()); timed_out != ahead_timed_out_.end()) {
    std::string detail = std::move(timed_out->second);
    ahead_timed_out_.erase(timed_out);
    const WalkErrorKind kind = is_timed_out_text(detail) ? WalkErrorKind::DirTimedOut : WalkErrorKind::DirFailed;
    ready_.push_back(WalkError{dir, std::move(detail), kind});
    return;
  }
  Result<bool> listed = true;
  const auto found = listed_ahead_.find(dir.native());
  const bool from_ahead = found != listed_ahead_.end();
  if (from_ahead) {
    progress->own = std::move(found->second);
    listed_ahead_.erase(found);
    // This directory was listed ahead: one call lists its own subdirectories ahead.
    auto subdirs = walked_subdirs(progress->own);
    std::erase_if(subdirs, [this](const auto& subdir) { return listed_ahead_.contains(subdir.first.native()); });
    if (!subdirs.empty()) {
      listed = io::run_with_timeout<bool>(op_timeout_, [ahead_of, subdirs = std::move(subdirs)]() -> Result<bool> {
        ahead_of(subdirs);
        return true;
      });
    }
  } else {
    listed = io::run_with_timeout<bool>(op_timeout_, [dir, resolved, progress, ahead_of]() -> Result<bool> {
      list_directory(dir, resolved, progress->own, progress->mutex);
      std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> subdirs;
      {
        std::lock_guard lock(progress->mutex);
        if (!progress->own.complete) return true;
        subdirs = walked_subdirs(progress->own);
      }
      ahead_of(std::move(subdirs));
      return true;
    });
  }

  std::vector<std::filesystem::path> children;
  std::vector<Result<EntryStatus>> statuses;
  std::vector<std::optional<WalkDirKey>> keys;
  std::optional<std::filesystem::path> resolved_dir;
  {
    std::lock_guard lock(progress->mutex);
    // Only what was listed ahead in full is kept; the rest is listed when the walk gets there
    // (a call stopped by its limit may still be filling it, so it stays with the call).
    for (auto& [path, listing] : progress->ahead) {
      if (listing->complete && listing->children) {
        listed_ahead_.insert_or_assign(path.native(), std::move(*listing));
        listing->children.reset();
      } else if (!listed && !listing->children) {
        // Its listing is what ran out of time: the walk reports it when it gets there rather
        // than waiting a second limit for it.
        ahead_timed_out_.insert_or_assign(path.native(), listed.error().message);
      }
    }
    if (from_ahead) listed = true;
    if (!progress->own.children) {
      // The listing itself did not finish in time.
      const std::string detail = listed ? std::string("read_dir failed for " + normalize_walk_path(dir))
                                        : listed.error().message;
      ready_.push_back(WalkError{dir, detail, is_timed_out_text(detail) ? WalkErrorKind::DirTimedOut
                                                                         : WalkErrorKind::DirFailed});
      return;
    }
    if (!*progress->own.children) {
      std::string detail = progress->own.children->error().message;
      ready_.push_back(WalkError{dir, std::move(detail), WalkErrorKind::DirFailed});
      return;
    }
    children = std::move(**progress->own.children);
    statuses = std::move(progress->own.statuses);
    keys = std::move(progress->own.keys);
    resolved_dir = progress->own.resolved_dir;
  }

  std::vector<PendingDir> subdirs;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::filesystem::path& child = children[i];
    // A cancel drops the rest of this directory, its subdirectories included.
    if (scan_cancel_requested()) return;
    if (is_hidden_name(child)) continue;
    Result<EntryStatus> status = Error("");
    std::optional<WalkDirKey> key;
    if (i < statuses.size()) {
      status = std::move(statuses[i]);
      key = std::move(keys[i]);
    } else {
      const std::filesystem::path probed = child;
      status = io::run_with_timeout<EntryStatus>(op_timeout_, [probed] { return entry_stat(probed); });
      if (status && S_ISDIR(status->mode)) key = walk_dir_identity(child, op_timeout_);
    }
    if (!status.ok()) {
      std::string detail = status.error().message;
      const WalkErrorKind kind =
          is_timed_out_text(detail) ? WalkErrorKind::EntryTimedOut : WalkErrorKind::EntryFailed;
      ready_.push_back(WalkError{std::move(child), std::move(detail), kind});
      continue;
    }
    if (S_ISREG(status->mode)) {
      std::filesystem::path resolved = resolved_dir ? *resolved_dir / child.filename() : std::filesystem::path();
      ready_.push_back(WalkFile{std::move(child), modified_text(status->modified), status->size, std::move(resolved)});
    } else if (S_ISDIR(status->mode)) {
      // Below a canonical directory, a subdirectory that is no link is canonical as named.
      std::optional<std::filesystem::path> resolved_child;
      if (resolved_dir) resolved_child = *resolved_dir / child.filename();
      subdirs.push_back({std::move(child), std::move(key), std::move(resolved_child)});
    }
    // Symbolic links, sockets, pipes and devices are not walked.
  }
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
    pending_dirs_.push_back(std::move(*it));
  }
}

}  // namespace corvane::local::scanner::fs_walk
