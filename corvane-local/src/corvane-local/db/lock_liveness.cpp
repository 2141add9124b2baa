#include "corvane-local/db/lock_liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/paths.hpp"
#include "common/tracing.hpp"

namespace corvane::local::db::lock_liveness {
namespace {

constexpr std::string_view kBeaconTarget = "corvane_local::lock_beacon";

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::string errno_text(int error) { return std::strerror(error); }

std::optional<std::uint64_t> age_secs(const std::filesystem::path& path) {
  auto age = lock_file_age(path);
  if (!age) return std::nullopt;
  return static_cast<std::uint64_t>(age->count());
}

}  // namespace

std::filesystem::path sibling_path(const std::filesystem::path& db_path, std::string_view suffix) {
  std::string name = db_path.filename().native();
  if (name.empty() || paths::utf8_lossy(name) != name) name = "corvane-local.sqlite";
  const std::filesystem::path dir = db_path.has_parent_path() ? db_path.parent_path()
                                                              : std::filesystem::path(".");
  return dir / (name + std::string(suffix));
}

bool is_pid_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::chrono::seconds> lock_file_age(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                        std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now();
  if (modified > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified);
}

std::optional<std::uint32_t> parse_holder_pid(std::string_view text) {
  const std::size_t newline = text.find('\n');
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, newline);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = ascii::trim(line);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty() || line.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_lock_holder_pid(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 4096);
  if (!text || paths::utf8_lossy(*text) != *text) return std::nullopt;
  return parse_holder_pid(*text);
}

void emit_lock_beacon(std::string_view lock, std::string_view action,
                      const std::filesystem::path& path, std::string_view reason,
                      std::optional<std::uint32_t> holder_pid,
                      std::optional<std::uint64_t> age) {
  const std::string age_text = tracing::optional_text(age);
  const std::string pid_text = tracing::optional_text(holder_pid);
  tracing::emit(tracing::Level::Warn, kBeaconTarget,
              "[lock-beacon] lock=" + std::string(lock) + " action=" + std::string(action) +
                  " age_secs=" + age_text + " holder_pid=" + pid_text +
                  " reason=" + std::string(reason) + " path=" + path.string(),
              {{"lock", std::string(lock)},
               {"action", std::string(action)},
               {"age_secs", age_text},
               {"holder_pid", pid_text},
               {"reason", std::string(reason)},
               {"path", path.string()}});
}

void log_break_success(std::string_view lock, const std::filesystem::path& path,
                       std::optional<std::uint32_t> holder_pid, std::optional<std::uint64_t> age,
                       std::string_view reason) {
  const std::string age_text = tracing::optional_text(age);
  const std::string pid_text = tracing::optional_text(holder_pid);
  tracing::emit(tracing::Level::Warn, kBeaconTarget,
                "scan_lock_stale_broken lock=" + std::string(lock) + " holder_pid=" + pid_text +
                    " age_secs=" + age_text + " path=" + path.string() + " reason=" + std::string(reason),
                {{"lock", std::string(lock)},
                 {"holder_pid", pid_text},
                 {"age_secs", age_text},
                 {"path", path.string()},
                 {"reason", std::string(reason)}});
}

void report_stale_holder_replaced(std::string_view lock, const std::filesystem::path& path,
                                  std::string_view stale_reason, std::uint32_t holder_pid) {
  const std::string reason = std::string(stale_reason) + " — holder PID dead";
  const auto age = age_secs(path);
  emit_lock_beacon(lock, "stale_break_attempt", path, reason, holder_pid, age);
  log_break_success(lock, path, holder_pid, age, reason);
  emit_lock_beacon(lock, "stale_break", path, reason + " — removed", holder_pid, age);
}

// ---- LockFile ----

Result<LockFile> LockFile::open(const std::filesystem::path& path, bool create) {
  if (create && path.has_parent_path()) {
    if (auto dirs = fs::create_private_dirs(path.parent_path()); !dirs) return dirs.error();
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Error(errno_text(errno), errno == ENOENT ? "not_found" : "io");
  return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
Result<LockFile::Attempt> try_flock(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return LockFile::Attempt::Granted;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockFile::Attempt::Busy;
    return Error(errno_text(errno), "io");
  }
}
}  // namespace

Result<LockFile::Attempt> LockFile::try_lock() { return try_flock(fd_, LOCK_EX); }

Result<LockFile::Attempt> LockFile::try_lock_shared() { return try_flock(fd_, LOCK_SH); }

Status LockFile::unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return Error(errno_text(errno), "io");
  return {};
}

Status LockFile::write_holder_pid() {
  if (::ftruncate(fd_, 0) != 0) return Error(errno_text(errno), "io");
  const std::string text = std::to_string(self_pid()) + "\n";
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Error(errno_text(errno), "io");
  }
  return {};
}

Status LockFile::clear() {
  if (::ftruncate(fd_, 0) != 0) return Error(errno_text(errno), "io");
  return {};
}

std::optional<std::uint32_t> LockFile::holder_pid() const {
  char buffer[64];
  const ssize_t n = ::pread(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  return parse_holder_pid(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// ---- HeldLock ----

HeldLock::~HeldLock() {
  if (!file_) return;
  // Cleared while still held, so nobody reads this process as the holder afterwards.
  (void)file_->clear();
  (void)file_->unlock();
  emit_lock_beacon(kind_.lock, "clean_release", path_, kind_.release_reason, self_pid(),
                   age_secs(path_));
  tracing::emit(tracing::Level::Info, kind_.log_target, std::string(kind_.released_message));
  file_.reset();
}

Result<HeldLock> acquire_impl(const HeldLock::Kind& kind, const std::filesystem::path& path,
                              std::chrono::milliseconds wait, void (*while_busy)(void*),
                              void* context) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto file = LockFile::open(path, true);
    if (!file) return std::move(file).error();
    auto attempt = file->try_lock();
    if (!attempt) return std::move(attempt).error();
    if (*attempt == LockFile::Attempt::Granted) {
      // A pid left in the file names a holder that ended without releasing (killed): the
      // kernel already dropped its flock, taking over is all the breaking needed.
      const auto previous = file->holder_pid();
      if (previous && *previous != self_pid()) report_stale_holder_replaced(kind.lock, path, kind.stale_reason, *previous);
      if (auto written = file->write_holder_pid(); !written) return std::move(written).error();
      tracing::emit(tracing::Level::Info, kind.log_target, std::string(kind.acquired_message),
                  {{"path", path.string()}, {"pid", self_pid()}});
      return HeldLock(kind, path, std::move(*file));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(std::string(kind.lock) + " held by process " +
                       tracing::optional_text(file->holder_pid()) + ": " +
                       errno_text(EWOULDBLOCK),
                   "would_block");
    }
    while_busy(context);
    std::this_thread::sleep_for(kPollInterval);
  }
}

namespace {
// Whether one flock attempt of `take` on the file is refused.
Result<bool> is_refused(const std::filesystem::path& path, Result<LockFile::Attempt> (LockFile::*take)(),
                        const std::function<void()>& while_probing) {
  auto file = LockFile::open(path, false);
  if (!file) {
    if (file.error().code == "not_found") return false;
    return std::move(file).error();
  }
  auto attempt = ((*file).*take)();
  if (!attempt) return std::move(attempt).error();
  if (*attempt == LockFile::Attempt::Busy) return true;
  if (while_probing) while_probing();
  if (auto released = file->unlock(); !released) return std::move(released).error();
  return false;
}
}  // namespace

Result<bool> is_held_elsewhere(const std::filesystem::path& path) {
  return is_refused(path, &LockFile::try_lock, {});
}

Result<bool> is_held_exclusively_elsewhere(const std::filesystem::path& path,
                                           const std::function<void()>& while_probing) {
  return is_refused(path, &LockFile::try_lock_shared, while_probing);
}

void remove_holder_catalog_lock_files(const std::filesystem::path& db_path) {
  for (const auto& path : {migration_lock::lock_file_path(db_path), scan_lock::lock_file_path(db_path)}) {
    if (read_lock_holder_pid(path) != self_pid()) continue;
    auto file = LockFile::open(path, false);
    if (!file) continue;
    auto attempt = file->try_lock();
    // Busy: a lock object of this process still holds it and clears it on its own release.
    if (!attempt || *attempt != LockFile::Attempt::Granted) continue;
    if (file->holder_pid() == self_pid() && file->clear()) {
      const std::string_view lock =
          path == migration_lock::lock_file_path(db_path) ? "migrate-lock" : "scan-lock";
      emit_lock_beacon(lock, "clean_exit", path, "process shutdown — holder lock removed",
                       self_pid(), age_secs(path));
    }
    (void)file->unlock();
  }
}

}  // namespace corvane::local::db::lock_liveness
