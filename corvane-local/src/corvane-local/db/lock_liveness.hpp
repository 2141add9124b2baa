#pragma once
// What the cross-process lock files beside the catalogue share. A lock is an exclusive
// advisory flock on the file's open descriptor: the kernel drops it when the holder dies, so
// the flock alone says whether a holder is there. The process id written inside is evidence
// for reports only. A lock file is never deleted: deleting it while a waiter has it open lets
// that waiter and a later opener of a fresh file both "hold" the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace corvane::local::db::lock_liveness {

inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kWaitDeadline{120};
inline constexpr std::uint64_t kStaleAgeSecs = 1800;

// The file beside the catalogue named by the database file's name and `suffix`.
std::filesystem::path sibling_path(const std::filesystem::path& db_path, std::string_view suffix);

// kill(pid, 0): ESRCH is gone, success or EPERM is alive. Process id 0 is never alive.
bool is_pid_alive(std::uint32_t pid);

std::optional<std::chrono::seconds> lock_file_age(const std::filesystem::path& path);
std::optional<std::uint32_t> read_lock_holder_pid(const std::filesystem::path& path);
// The holder's process id from lock-file text (first line, trimmed, 1 to 2^32-1).
std::optional<std::uint32_t> parse_holder_pid(std::string_view text);

void emit_lock_beacon(std::string_view lock, std::string_view action,
                      const std::filesystem::path& path, std::string_view reason,
                      std::optional<std::uint32_t> holder_pid,
                      std::optional<std::uint64_t> age_secs);

// "scan_lock_stale_broken ...", written for either lock kind when a stale holder was broken.
void log_break_success(std::string_view lock, const std::filesystem::path& path,
                       std::optional<std::uint32_t> holder_pid, std::optional<std::uint64_t> age_secs,
                       std::string_view reason);
// A lock taken over from a holder that ended without releasing it (its id still in the file):
// the "stale_break_attempt" beacon, the break event and the "stale_break" beacon, in that order.
// The holder's record is what goes; the file itself stays (see above).
void report_stale_holder_replaced(std::string_view lock, const std::filesystem::path& path,
                                  std::string_view stale_reason, std::uint32_t holder_pid);

// An open lock file (0600, folders 0700, no symlink followed), closed on destruction.
class LockFile {
 public:
  enum class Attempt { Granted, Busy };

  // Opens the file, creating it (and its folders) when `create` is set.
  static Result<LockFile> open(const std::filesystem::path& path, bool create);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // One non-blocking exclusive flock attempt.
  Result<Attempt> try_lock();
  // One non-blocking shared flock attempt (an exclusive lock held converts to shared).
  Result<Attempt> try_lock_shared();
  Status unlock();
  // Replaces the content with this process's id and a line feed.
  Status write_holder_pid();
  // Empties the file (done by a holder before it lets go, so no stale pid stays behind).
  Status clear();
  std::optional<std::uint32_t> holder_pid() const;

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The held lock of one kind; released (content cleared, flock dropped) on destruction.
class HeldLock {
 public:
  struct Kind {
    std::string_view lock;            // "migrate-lock" / "scan-lock"
    std::string_view stale_reason;    // "stale migrate.lock" / "stale scan.lock"
    std::string_view release_reason;  // beacon reason on release
    std::string_view log_target;
    std::string_view acquired_message;
    std::string_view released_message;
  };

  HeldLock(Kind kind, std::filesystem::path path, LockFile file)
      : kind_(kind), path_(std::move(path)), file_(std::move(file)) {}
  HeldLock(HeldLock&& other) noexcept
      : kind_(other.kind_), path_(other.path_), file_(std::exchange(other.file_, std::nullopt)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::optional<LockFile> file_;
};

// Polls for the flock until `wait` has passed. `while_busy` runs after each refused attempt
// (hung-holder detection).
template <typename OnBusy>
Result<HeldLock> acquire(const HeldLock::Kind& kind, const std::filesystem::path& path,
                         std::chrono::milliseconds wait, OnBusy&& while_busy);

// Whether another descriptor (any process, this one included) holds the flock. A missing file
// is free and is not created.
Result<bool> is_held_elsewhere(const std::filesystem::path& path);
// Whether another descriptor holds the flock exclusively, as every `HeldLock` does. This probe
// only shares the flock, so two probes at once never take each other for a holder.
// `while_probing` runs while the probe holds its share.
Result<bool> is_held_exclusively_elsewhere(const std::filesystem::path& path,
                                           const std::function<void()>& while_probing = {});

// Empties a lock file that names this process when nobody holds its flock (clean exit).
void remove_holder_catalog_lock_files(const std::filesystem::path& db_path);

Result<HeldLock> acquire_impl(const HeldLock::Kind& kind, const std::filesystem::path& path,
                              std::chrono::milliseconds wait, void (*while_busy)(void*),
                              void* context);

template <typename OnBusy>
Result<HeldLock> acquire(const HeldLock::Kind& kind, const std::filesystem::path& path,
                         std::chrono::milliseconds wait, OnBusy&& while_busy) {
  auto trampoline = [](void* context) { (*static_cast<std::remove_reference_t<OnBusy>*>(context))(); };
  return acquire_impl(kind, path, wait, trampoline, &while_busy);
}

}  // namespace corvane::local::db::lock_liveness
