#pragma once
// A log file that several writers (threads with their own instance, or both programs) append
// to and rotate by path.
//
// Every append holds an exclusive flock on a hidden lock file beside the log, the same lock
// every other writer of that log takes: the size check, the rotation and the write happen
// together, so two writers never both rotate (the second would move the first one's fresh file
// over the older generation), and a writer whose open file was renamed away by another one
// notices and reopens the path instead of writing into the older generation, whose lines the
// next rotation deletes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace corvane::logging {

class SharedLogFile {
 public:
  // Decides, from the size of the file at the path, whether it must be moved aside first.
  using RotationDue = std::function<bool(std::uintmax_t size_on_disk, std::size_t incoming)>;
  // Moves the file at the path away (to an older generation); errors are the caller's to ignore.
  using Rotate = std::function<void(const std::filesystem::path& path)>;

  explicit SharedLogFile(std::filesystem::path path);
  ~SharedLogFile();
  SharedLogFile(SharedLogFile&& other) noexcept;
  SharedLogFile& operator=(SharedLogFile&&) = delete;
  SharedLogFile(const SharedLogFile&) = delete;
  SharedLogFile& operator=(const SharedLogFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Rotates when due, then appends `bytes` with one write to the file the path names now
  // (creating it, mode 0600, and its folders, mode 0700). Not safe for concurrent calls on one
  // instance: the owner serialises them.
  Status append(std::string_view bytes, const RotationDue& rotation_due, const Rotate& rotate);

  // Opens the file (creating it) without writing, so that a start-up can tell whether it can
  // write at all.
  Status open();

  // Closes the open file; the next append reopens the path.
  void close();

 private:
  Status open_if_needed();
  void close_if_path_moved();

  std::filesystem::path path_;
  std::filesystem::path lock_path_;
  int fd_ = -1;
  int lock_fd_ = -1;
};

using ::corvane::fs::write_all;

}  // namespace corvane::logging
