#pragma once
// The fuzz input as a file the readers can open by path: an in-memory file (memfd) reached
// through /proc/self/fd, rewritten for every input. No file is left anywhere.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::fuzz {

inline const std::filesystem::path& memory_file_with(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("corvane-fuzz-input", MFD_CLOEXEC);
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  return path;
}

}  // namespace corvane::fuzz
