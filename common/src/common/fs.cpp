#include "common/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace corvane::fs {
namespace {

std::string errno_text(const char* what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

std::string temporary_name_for(const std::filesystem::path& path) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                static_cast<unsigned long long>(generator()));
  return "." + path.filename().string() + suffix;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         FileMode mode) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temporary = folder / temporary_name_for(path);

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(errno_text("cannot create", temporary, errno));
  // The creation mode is filtered by the umask; the file must end with exactly `mode`.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, content) &&
            ::fsync(fd) == 0;
  const int write_error = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(errno_text("cannot write", temporary, write_error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return fail(errno_text("cannot replace", path, rename_error));
  }
  // Make the rename itself durable.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
  return {};
}

namespace {

// The whole content of an open file, which must be a regular file when `regular_only`.
Result<std::string> read_open_file(UniqueFd file, const std::filesystem::path& path, std::uintmax_t max_bytes,
                                   bool regular_only) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errno_text("cannot stat", path, errno));
  if (regular_only && !S_ISREG(info.st_mode)) return fail("not a regular file: " + path.string());
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail("file too large: " + path.string());
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("cannot read", path, errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > max_bytes) return fail("file too large: " + path.string());
  }
  return content;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  return read_open_file(UniqueFd(fd), path, max_bytes, false);
}

Result<std::string> read_regular_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                              std::uintmax_t max_bytes) {
  const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return fail(errno_text("cannot open", root, errno));
  const UniqueFd root_dir(root_fd);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const auto fd = static_cast<int>(::syscall(SYS_openat2, root_dir.get(), relative.c_str(), &how, sizeof how));
  if (fd < 0) return fail(errno_text("cannot open", root / relative, errno));
  return read_open_file(UniqueFd(fd), root / relative, max_bytes, true);
}

Status create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir's mode is filtered by the umask.
      ::chmod(current.c_str(), 0700);
      continue;
    }
    if (errno != EEXIST) return fail(errno_text("cannot create folder", current, errno));
  }
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    return fail("not a folder: " + path.string());
  }
  return {};
}

Result<int> open_append_no_follow(const std::filesystem::path& path, FileMode mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  return fd;
}

}  // namespace corvane::fs
