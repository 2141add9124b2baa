#pragma once
// Files the system writes: atomically replaced, private where they hold user data.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::fs {

enum class FileMode : std::uint16_t {
  Shared = 0644,   // ordinary settings and state
  Private = 0600,  // logs, tokens, backtraces, user data
};

// Writes `content` to a temporary file in the same folder, fsyncs it, renames it over `path`
// and fsyncs the folder: a crash at any point leaves the old or the new content, never a mix.
// The parent folder must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         FileMode mode = FileMode::Shared);

// Reads a whole file; fails when it is larger than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uintmax_t max_bytes = 64u * 1024 * 1024);

// Reads a regular file at `relative` beneath `root`, refusing any path that leaves `root` or
// passes a symbolic link on its way (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
Result<std::string> read_regular_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                              std::uintmax_t max_bytes = 64u * 1024 * 1024);

// Creates the folder and its missing parents; the folders it creates get mode 0700.
Status create_private_dirs(const std::filesystem::path& path);

// Writes every byte, retrying short writes and interrupted calls. Fails on the first error
// (errno tells which).
bool write_all(int fd, std::string_view bytes);

// Opens (creating with `mode` when missing) a file for appending without following a
// symbolic link at its last component. Returns the file descriptor; the caller closes it.
// An open file descriptor, closed when its owner goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

Result<int> open_append_no_follow(const std::filesystem::path& path,
                                  FileMode mode = FileMode::Private);

}  // namespace corvane::fs
