#include "auth/refused_fps.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "auth/revoked_family.hpp"
#include "common/fs.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::auth {
namespace {

// Far more refusals than a machine ever sees; a larger file is not ours.
constexpr std::uintmax_t kRefusedFpsMaxBytes = 4 * 1024 * 1024;

// The file's set, or nothing when it exists but cannot be read: an update must then leave it
// alone rather than replace it with a set that lacks its entries.
std::optional<FingerprintSet> read_refused_fps_file() {
  auto text = fs::read_file(refused_fps_path(), kRefusedFpsMaxBytes);
  if (text) return parse_refused_fps(*text);
  std::error_code error;
  if (!std::filesystem::exists(refused_fps_path(), error) && !error) return FingerprintSet{};
  return std::nullopt;
}

// An exclusive flock on "auth.refused_fps.lock", held for one read-modify-write of the set.
// The lock file is never deleted: a process may be waiting on it.
class RefusedFpsFileLock {
 public:
  RefusedFpsFileLock() {
    const int fd = ::open((app_support_dir() / "auth.refused_fps.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    fd_ = fs::UniqueFd(fd);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = fs::UniqueFd();
        return;
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  fs::UniqueFd fd_;  // closing it releases the flock
};

}  // namespace

std::filesystem::path refused_fps_path() { return app_support_dir() / "auth.refused_fps"; }

FingerprintSet load_persisted_refused_fps() { return read_refused_fps_file().value_or(FingerprintSet{}); }

void persist_refused_fp(std::string_view fp) {
  if (!fs::create_private_dirs(app_support_dir())) return;
  const RefusedFpsFileLock lock;
  // Without the lock the other program's update could be lost: better to skip ours.
  if (!lock.held()) return;
  auto set = read_refused_fps_file();
  if (!set || set->contains(fp)) return;
  set->emplace(fp);
  (void)fs::write_file_atomic(refused_fps_path(), refused_fps_text(*set), fs::FileMode::Private);
}

void clear_persisted_refused_markers() {
  std::error_code ignored;
  std::filesystem::remove(refused_fps_path(), ignored);
  std::filesystem::remove(revoked_tombstone_path(), ignored);
}

}  // namespace corvane::auth
