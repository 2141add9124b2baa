#include "corvane-local/scanner/binary_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane::local::scanner {
namespace {

// Up to `count` bytes at `offset`; fewer only at the end of the file. -1 on a read error
// (whatever came before it is in `into`, counted in `done`).
std::ptrdiff_t read_at(int descriptor, std::uint8_t* into, std::size_t count, std::uint64_t offset, std::size_t& done) {
  done = 0;
  while (done < count) {
    const ssize_t got = ::pread(descriptor, into + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

}  // namespace

std::optional<BinaryFile> BinaryFile::open_with_flags(const std::filesystem::path& path, int flags) {
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::nullopt;
  return BinaryFile(descriptor);
}

std::optional<BinaryFile> BinaryFile::open(const std::filesystem::path& path) { return open_with_flags(path, 0); }

// Non-blocking changes nothing for the reads of a regular file.
std::optional<BinaryFile> BinaryFile::open_without_waiting(const std::filesystem::path& path) {
  return open_with_flags(path, O_NONBLOCK);
}

bool BinaryFile::is_regular_file() const {
  struct stat info {};
  return ::fstat(descriptor_, &info) == 0 && S_ISREG(info.st_mode);
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : descriptor_(other.descriptor_),
      position_(other.position_),
      ahead_at_(other.ahead_at_),
      ahead_size_(other.ahead_size_),
      ahead_(other.ahead_) {
  other.descriptor_ = -1;
}

BinaryFile::~BinaryFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::uint64_t> BinaryFile::size() const {
  struct stat info {};
  if (::fstat(descriptor_, &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool BinaryFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  position_ = offset;
  return true;
}

bool BinaryFile::skip(std::uint64_t count) {
  auto here = position();
  if (!here) return false;
  return seek(saturating_add(*here, count));
}

std::optional<std::uint64_t> BinaryFile::position() const { return position_; }

std::size_t BinaryFile::read_here(std::span<std::uint8_t> out, bool& failed) {
  failed = false;
  std::size_t copied = 0;
  while (copied < out.size()) {
    const std::uint64_t at = position_ + copied;
    const std::size_t left = out.size() - copied;
    if (at >= ahead_at_ && at < ahead_at_ + ahead_size_) {
      const std::size_t from = static_cast<std::size_t>(at - ahead_at_);
      const std::size_t take = std::min(left, ahead_size_ - from);
      std::memcpy(out.data() + copied, ahead_.data() + from, take);
      copied += take;
      continue;
    }
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - kReadAhead) break;
    std::size_t done = 0;
    if (left >= kReadAhead) {
      // A large read goes straight into its destination.
      failed = read_at(descriptor_, out.data() + copied, left, at, done) < 0;
      copied += done;
      break;
    }
    failed = read_at(descriptor_, ahead_.data(), kReadAhead, at, done) < 0;
    ahead_at_ = at;
    ahead_size_ = done;
    if (done == 0) break;
  }
  position_ += copied;
  return copied;
}

bool BinaryFile::read_exact(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  bool failed = false;
  return read_here(out, failed) == out.size();
}

std::optional<std::size_t> BinaryFile::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  bool failed = false;
  const std::size_t got = read_here(out, failed);
  if (got == 0 && failed) return std::nullopt;
  return got;
}

}  // namespace corvane::local::scanner
