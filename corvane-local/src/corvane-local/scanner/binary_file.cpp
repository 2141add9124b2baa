#include "corvane-local/scanner/binary_file.hpp"

#include <sys/stat.h>

#include <limits>

namespace corvane::local::scanner {

std::optional<BinaryFile> BinaryFile::open(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  return BinaryFile(file);
}

BinaryFile::~BinaryFile() {
  if (file_) std::fclose(file_);
}

std::optional<std::uint64_t> BinaryFile::size() const {
  struct stat info {};
  if (::fstat(::fileno(file_), &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool BinaryFile::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool BinaryFile::skip(std::uint64_t count) {
  auto here = position();
  if (!here) return false;
  return seek(saturating_add(*here, count));
}

std::optional<std::uint64_t> BinaryFile::position() const {
  const off_t at = ::ftello(file_);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

bool BinaryFile::read_exact(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return std::fread(out.data(), 1, out.size(), file_) == out.size();
}

std::optional<std::size_t> BinaryFile::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
  if (got == 0 && std::ferror(file_)) {
    std::clearerr(file_);
    return std::nullopt;
  }
  return got;
}

}  // namespace corvane::local::scanner
