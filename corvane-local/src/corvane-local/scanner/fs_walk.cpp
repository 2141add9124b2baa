#include "corvane-local/scanner/fs_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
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
bool is_hidden_entry_name(std::string_view name) {
  return name.size() >= 2 && name.front() == '.' && utf8::is_valid_utf8(name);
}
bool is_hidden_name(const std::filesystem::path& path) {
  return is_hidden_entry_name(path.filename().native());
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

BoundedWalk::BoundedWalk(std::filesystem::path root, CancelFlag cancel) : cancel_(std::move(cancel)) {
  pending_dirs_.push_back({std::move(root), std::nullopt, std::nullopt});
}

BoundedWalk BoundedWalk::with_subtree_roots(std::filesystem::path root,
                                            std::vector<std::filesystem::path> subtree_roots,
                                            CancelFlag cancel) {
  BoundedWalk walk(std::move(root), std::move(cancel));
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
  while (!cancelled() && !pending_dirs_.empty()) {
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
    return;
  }
  WalkDirKey key = dir.key ? std::move(*dir.key) : walk_dir_identity(dir.path, op_timeout_);
  const auto [visited, first_visit] = visited_.insert(std::move(key));
  if (!first_visit) {
    tracing::emit(tracing::Level::Warn, kTarget,
                  "walk: cycle skipped — directory identity already visited this pass",
                  {{"path", normalize_walk_path(dir.path)}, {"identity", debug_text(*visited)}});
    return;
  }
  ready_.push_back(WalkDir{dir.path});
  visit_entries(dir.path, std::move(dir.resolved));
}

namespace {

// Lists `dir` and examines its entries, filling `out` under `mutex` as it goes, so that a walk
// that stops waiting at its limit still takes what was finished.
void list_directory(const std::filesystem::path& dir, std::optional<std::filesystem::path> resolved,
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
  // Once published the names are only read, by either thread (and by the cover probes of the
  // directory's files, which look for a sidecar among them).
  const auto listed_names = std::make_shared<const std::vector<std::string>>(std::move(*names));
  const std::vector<std::string>& entry_names = *listed_names;
  std::vector<std::filesystem::path> paths;
  paths.reserve(entry_names.size());
  for (const auto& name : entry_names) paths.push_back(dir / name);
  const std::vector<std::filesystem::path>* children = nullptr;
  {
    std::lock_guard lock(mutex);
    out.children.emplace(std::move(paths));
    out.names = listed_names;
    children = &**out.children;
    out.statuses.reserve(entry_names.size());
    out.keys.reserve(entry_names.size());
  }
  if (entry_names.empty()) {
    std::lock_guard lock(mutex);
    out.complete = true;
    return;
  }
  if (resolved) {
    std::lock_guard lock(mutex);
    out.resolved_dir = std::move(resolved);
  } else {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(dir, error);
    if (!error) {
      std::lock_guard lock(mutex);
      out.resolved_dir = std::move(canonical);
    }
  }
  // Written only here, above: from now on both threads only read it.
  const std::optional<std::filesystem::path>& resolved_dir = out.resolved_dir;
  // Examined entries are handed over a few at a time: one lock per entry had the walk and the
  // lister wake each other for nearly every file. A walk that stops waiting examines the
  // entries not handed over yet again, one bounded call each.
  constexpr std::size_t kHandOverEvery = 32;
  struct Examined {
    Result<EntryStatus> status;
    std::optional<WalkDirKey> key;
    char hidden = 0;
    std::string modified;
    std::filesystem::path resolved_file;
  };
  std::vector<Examined> examined;
  examined.reserve(std::min(entry_names.size(), kHandOverEvery));
  const auto hand_over = [&] {
    std::lock_guard lock(mutex);
    for (Examined& entry : examined) {
      out.statuses.push_back(std::move(entry.status));
      out.keys.push_back(std::move(entry.key));
      out.hidden.push_back(entry.hidden);
      out.modified_texts.push_back(std::move(entry.modified));
      out.resolved_files.push_back(std::move(entry.resolved_file));
    }
    examined.clear();
  };
  const int dir_fd = ::dirfd(handle);
  for (std::size_t i = 0; i < entry_names.size(); ++i) {
    const std::string& name = entry_names[i];
    std::optional<WalkDirKey> key;
    const bool hidden = is_hidden_entry_name(name);
    auto status = hidden ? Result<EntryStatus>(EntryStatus{}) : entry_stat_at(dir_fd, name, (*children)[i], key);
    std::string modified;
    std::filesystem::path resolved_file;
    if (!hidden && status.ok() && S_ISREG(status->mode)) {
      modified = modified_text(status->modified);
      if (resolved_dir) resolved_file = *resolved_dir / name;
    }
    examined.push_back(Examined{std::move(status), std::move(key), static_cast<char>(hidden ? 1 : 0),
                                std::move(modified), std::move(resolved_file)});
    if (examined.size() == kHandOverEvery) hand_over();
  }
  hand_over();
  std::lock_guard lock(mutex);
  out.complete = true;
}

// How much the lister keeps listed ahead of the walk (its estimate of the memory the listings
// hold): a few album folders, so the walk seldom waits for a listing and the lister seldom
// waits for room. It lists on again once the walk has taken half of it.
constexpr std::size_t kAheadBytes = 64 * 1024;
constexpr std::size_t kEntryOverheadBytes = 160;

std::size_t listing_bytes(const DirListing& listing) {
  std::size_t bytes = kEntryOverheadBytes;
  if (listing.children && *listing.children) {
    for (const auto& child : **listing.children) bytes += child.native().size() * 4 + kEntryOverheadBytes;
  }
  return bytes;
}

struct AheadDir {
  std::filesystem::path path;
  std::optional<WalkDirKey> key;
  std::optional<std::filesystem::path> resolved;
};

struct Listed {
  std::filesystem::path dir;
  DirListing listing;
};

}  // namespace

// Shared by the walk and its lister thread; every field below `mutex` is guarded by it.
struct AheadLister {
  std::mutex mutex;
  std::condition_variable room;   // the lister waits here for the walk to take listings
  std::condition_variable listed; // the walk waits here for the next listing
  std::deque<std::unique_ptr<Listed>> ready;
  // Listings the walk has copied what it needs from, freed by the lister: memory is given back
  // to the thread that took it, where a free on the walk's thread would wait on the lister's
  // allocator lock.
  std::vector<std::unique_ptr<Listed>> spent;
  std::shared_ptr<Listed> current;  // the listing being filled
  std::size_t ready_bytes = 0;
  bool stopped = false;
  bool finished = false;  // nothing left to list
  bool lister_waiting = false;
  bool walk_waiting = false;
};

AheadListerHandle& AheadListerHandle::operator=(AheadListerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    lister = std::move(other.lister);
  }
  return *this;
}

void AheadListerHandle::stop() {
  if (!lister) return;
  {
    std::lock_guard lock(lister->mutex);
    lister->stopped = true;
  }
  lister->room.notify_all();
  lister = nullptr;
}

namespace {

// The lister thread: the walk's own depth-first order over the listings it makes, from the
// walk's pending directories with `first` on top (the walk has already admitted `first`). It
// skips what the walk will skip (outside the subtree scope, an identity already visited) so
// that its listings come in the order the walk asks for them; the walk checks each one.
void run_ahead_lister(const std::shared_ptr<AheadLister>& shared, std::vector<AheadDir> stack,
                      std::unordered_set<WalkDirKey, WalkDirKeyHash> visited,
                      std::optional<std::vector<std::string>> scope, const CancelFlag& cancel) {
  bool first = true;
  std::vector<std::unique_ptr<Listed>> spent;
  while (!stack.empty()) {
    spent.clear();
    {
      std::unique_lock lock(shared->mutex);
      shared->lister_waiting = true;
      shared->room.wait(lock, [&] { return shared->stopped || shared->ready_bytes < kAheadBytes; });
      shared->lister_waiting = false;
      if (shared->stopped) return;
      spent.swap(shared->spent);
    }
    // A cancel ends the listing ahead; the walk's own directory is listed still.
    if (!first && cancel->load()) break;
    AheadDir dir = std::move(stack.back());
    stack.pop_back();
    if (!first) {
      if (scope && !change_detection::path_in_subtree_scope(normalize_walk_path(dir.path), *scope)) continue;
      WalkDirKey key;
      if (dir.key) {
        key = std::move(*dir.key);
      } else {
        struct stat status {};
        key = ::stat(dir.path.c_str(), &status) == 0
                  ? WalkDirKey(InodeKey{static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino)})
                  : WalkDirKey(PathKey{paths::canonical_path_key(normalize_walk_path(dir.path))});
      }
      if (!visited.insert(std::move(key)).second) continue;
    }
    first = false;
    auto listed = std::make_shared<Listed>();
    listed->dir = std::move(dir.path);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) return;
      shared->current = listed;
    }
    list_directory(listed->dir, std::move(dir.resolved), listed->listing, shared->mutex);
    std::vector<AheadDir> subdirs;
    const DirListing& listing = listed->listing;
    if (listing.children && *listing.children) {
      const auto& children = **listing.children;
      for (std::size_t i = 0; i < children.size() && i < listing.statuses.size() && i < listing.hidden.size(); ++i) {
        if (listing.hidden[i] != 0 || !listing.statuses[i].ok() || !S_ISDIR(listing.statuses[i]->mode)) {
          continue;
        }
        std::optional<std::filesystem::path> resolved;
        if (listing.resolved_dir) resolved = *listing.resolved_dir / (*listing.names)[i];
        subdirs.push_back({children[i], listing.keys[i], std::move(resolved)});
      }
    }
    const std::size_t bytes = listing_bytes(listing);
    bool wake = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) return;
      shared->current.reset();
      shared->ready_bytes += bytes;
      shared->ready.push_back(std::make_unique<Listed>(std::move(*listed)));
      wake = shared->walk_waiting;
    }
    if (wake) shared->listed.notify_one();
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  bool wake = false;
  {
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    wake = shared->walk_waiting;
  }
  if (wake) shared->listed.notify_one();
}

}  // namespace

void BoundedWalk::visit_entries(const std::filesystem::path& dir,
                                std::optional<std::filesystem::path> resolved) {
  DirListing own;
  std::optional<std::string> failure;
  // A lister whose next listing is not this directory (it judged the walk's order otherwise)
  // is replaced by one that starts here; the second always starts with it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ahead_.lister) {
      std::vector<AheadDir> stack;
      stack.reserve(pending_dirs_.size() + 1);
      for (const auto& pending : pending_dirs_) stack.push_back({pending.path, pending.key, pending.resolved});
      stack.push_back({dir, std::nullopt, resolved});
      auto shared = std::make_shared<AheadLister>();
      const bool started = io::detail::spawn_detached(
          [shared, stack = std::move(stack), visited = visited_, scope = subtree_scope_, cancel = cancel_]() mutable {
            try {
              run_ahead_lister(shared, std::move(stack), std::move(visited), std::move(scope), cancel);
            } catch (...) {
              std::lock_guard lock(shared->mutex);
              shared->finished = true;
              shared->current.reset();
            }
            shared->listed.notify_all();
          });
      if (!started) {
        ready_.push_back(WalkError{dir, "io worker could not be started", WalkErrorKind::DirFailed});
        return;
      }
      ahead_.lister = std::move(shared);
    }
    AheadLister& shared = *ahead_.lister;
    std::unique_ptr<Listed> taken;
    bool timed_out = false;
    bool wake_lister = false;
    {
      std::unique_lock lock(shared.mutex);
      const auto deadline = std::chrono::steady_clock::now() + op_timeout_;
      shared.walk_waiting = true;
      timed_out = !shared.listed.wait_until(lock, deadline, [&] { return !shared.ready.empty() || shared.finished; });
      shared.walk_waiting = false;
      if (!shared.ready.empty()) {
        taken = std::move(shared.ready.front());
        shared.ready.pop_front();
        shared.ready_bytes -= std::min(shared.ready_bytes, listing_bytes(taken->listing));
        wake_lister = shared.lister_waiting && shared.ready_bytes < kAheadBytes / 2;
        timed_out = false;
      } else if (timed_out && shared.current && shared.current->dir == dir) {
        // The listing of this directory ran out of time: what it finished is used, the rest
        // of its entries are examined one bounded call each.
        const DirListing& partial = shared.current->listing;
        if (partial.children) {
          if (*partial.children) own.children.emplace(**partial.children);
          else own.children.emplace(partial.children->error());
        }
        own.names = partial.names;
        own.statuses = partial.statuses;
        own.keys = partial.keys;
        own.hidden = partial.hidden;
        own.modified_texts = partial.modified_texts;
        own.resolved_files = partial.resolved_files;
        own.resolved_dir = partial.resolved_dir;
      }
    }
    if (wake_lister) shared.room.notify_one();
    if (taken && taken->dir == dir) {
      own = taken->listing;
      std::lock_guard lock(shared.mutex);
      shared.spent.push_back(std::move(taken));
      break;
    }
    if (timed_out) {
      // The lister is held up by a call that has not returned; a new one starts at the walk's
      // next directory.
      ahead_.stop();
      if (!own.children) failure = io::timed_out_text(op_timeout_);
      break;
    }
    ahead_.stop();
  }

  if (!own.children) {
    const std::string detail = failure ? *failure : std::string("read_dir failed for " + normalize_walk_path(dir));
    ready_.push_back(WalkError{dir, detail, is_timed_out_text(detail) ? WalkErrorKind::DirTimedOut
                                                                       : WalkErrorKind::DirFailed});
    return;
  }
  if (!*own.children) {
    std::string detail = own.children->error().message;
    ready_.push_back(WalkError{dir, std::move(detail), WalkErrorKind::DirFailed});
    return;
  }
  std::vector<std::filesystem::path> children = std::move(**own.children);
  std::vector<Result<EntryStatus>> statuses = std::move(own.statuses);
  std::vector<std::optional<WalkDirKey>> keys = std::move(own.keys);
  std::optional<std::filesystem::path> resolved_dir = std::move(own.resolved_dir);
  const std::size_t examined = std::min({statuses.size(), own.hidden.size(), own.modified_texts.size(),
                                         own.resolved_files.size()});

  std::vector<PendingDir> subdirs;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::filesystem::path& child = children[i];
    // A cancel drops the rest of this directory, its subdirectories included.
    if (cancelled()) return;
    if (i < examined ? own.hidden[i] != 0 : is_hidden_name(child)) continue;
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
      if (i < examined) {
        ready_.push_back(WalkFile{std::move(child), std::move(own.modified_texts[i]), status->size,
                                  std::move(own.resolved_files[i]), own.names});
        continue;
      }
      std::filesystem::path resolved = resolved_dir ? *resolved_dir / child.filename() : std::filesystem::path();
      ready_.push_back(
          WalkFile{std::move(child), modified_text(status->modified), status->size, std::move(resolved), own.names});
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
