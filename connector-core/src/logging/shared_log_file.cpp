#include "logging/shared_log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "common/fs.hpp"

namespace corvane::logging {
namespace {

// Held for one append; releases the flock on every path out.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        return;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

}  // namespace

SharedLogFile::SharedLogFile(std::filesystem::path path)
    : path_(std::move(path)), lock_path_(lock_path_for(path_)) {}

SharedLogFile::SharedLogFile(SharedLogFile&& other) noexcept
    : path_(std::move(other.path_)),
      lock_path_(std::move(other.lock_path_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

SharedLogFile::~SharedLogFile() {
  close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SharedLogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SharedLogFile::open_if_needed() {
  if (fd_ >= 0) return {};
  if (path_.has_parent_path()) (void)fs::create_private_dirs(path_.parent_path());
  Result<int> opened = fs::open_append_no_follow(path_, fs::FileMode::Private);
  if (!opened) return std::move(opened).error();
  fd_ = *opened;
  return {};
}

Status SharedLogFile::open() {
  if (lock_fd_ < 0) {
    if (path_.has_parent_path()) (void)fs::create_private_dirs(path_.parent_path());
    Result<int> lock = fs::open_append_no_follow(lock_path_, fs::FileMode::Private);
    if (lock) lock_fd_ = *lock;
  }
  return open_if_needed();
}

void SharedLogFile::close_if_path_moved() {
  if (fd_ < 0) return;
  struct stat on_path {};
  struct stat held {};
  if (::stat(path_.c_str(), &on_path) != 0 || ::fstat(fd_, &held) != 0 ||
      on_path.st_dev != held.st_dev || on_path.st_ino != held.st_ino) {
    close();
  }
}

Status SharedLogFile::append(std::string_view bytes, const RotationDue& rotation_due,
                             const Rotate& rotate) {
  if (lock_fd_ < 0) {
    // Without the lock file (an unwritable folder) the line is still worth trying.
    if (path_.has_parent_path()) (void)fs::create_private_dirs(path_.parent_path());
    Result<int> lock = fs::open_append_no_follow(lock_path_, fs::FileMode::Private);
    if (lock) lock_fd_ = *lock;
  }
  FolderLock held(lock_fd_);

  struct stat on_path {};
  if (::stat(path_.c_str(), &on_path) == 0 &&
      rotation_due(static_cast<std::uintmax_t>(on_path.st_size), bytes.size())) {
    close();
    rotate(path_);
  }
  close_if_path_moved();
  if (Status opened = open_if_needed(); !opened) return opened;
  if (!write_all(fd_, bytes)) {
    return fail(std::string("cannot write ") + path_.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace corvane::logging
