#pragma once
// A read-only file for the header readers: plain reads and seeks, closed when dropped. Every
// operation reports failure as false or nothing; offsets are absolute and unsigned.

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

namespace corvane::local::scanner {

class BinaryFile {
 public:
  static std::optional<BinaryFile> open(const std::filesystem::path& path);
  // Opened without waiting for a writer when the path names a FIFO, so that what it is can be
  // asked before anything is read.
  static std::optional<BinaryFile> open_without_waiting(const std::filesystem::path& path);

  BinaryFile(BinaryFile&& other) noexcept;
  BinaryFile& operator=(BinaryFile&&) = delete;
  BinaryFile(const BinaryFile&) = delete;
  BinaryFile& operator=(const BinaryFile&) = delete;
  ~BinaryFile();

  // The file's size from its metadata.
  std::optional<std::uint64_t> size() const;
  bool is_regular_file() const;
  // For readers that read by offset beside this one; it stays this object's to close.
  int descriptor() const { return descriptor_; }
  bool seek(std::uint64_t offset);
  // Forward from the current position.
  bool skip(std::uint64_t count);
  std::optional<std::uint64_t> position() const;
  // Exactly `out.size()` bytes, or false.
  bool read_exact(std::span<std::uint8_t> out);
  // Up to `out.size()` bytes in one read; nothing on a read error.
  std::optional<std::size_t> read_some(std::span<std::uint8_t> out);

 private:
  explicit BinaryFile(int descriptor) : descriptor_(descriptor) {}
  static std::optional<BinaryFile> open_with_flags(const std::filesystem::path& path, int flags);
  // Copies what the file holds at the position into `out` and moves the position past it: all
  // of `out` unless the file ends or a read fails (`failed` then says so).
  std::size_t read_here(std::span<std::uint8_t> out, bool& failed);

  // Reads go by offset, so a seek costs nothing; small reads are served from the block read
  // ahead of them.
  static constexpr std::size_t kReadAhead = 4096;
  int descriptor_;
  std::uint64_t position_ = 0;
  std::uint64_t ahead_at_ = 0;
  std::size_t ahead_size_ = 0;
  std::array<std::uint8_t, kReadAhead> ahead_{};
};

// Saturating offset arithmetic for chunk walks: a damaged size ends a walk, never wraps it.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t read_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint64_t read_le64(const std::uint8_t* p) {
  return read_le32(p) | (static_cast<std::uint64_t>(read_le32(p + 4)) << 32);
}
inline std::uint64_t read_be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(read_be32(p)) << 32) | read_be32(p + 4);
}

// True when the four bytes at `bytes` are the chunk or atom id `id` ("fmt ", "DSD ").
inline bool has_id(const std::uint8_t* bytes, const char* id) { return std::memcmp(bytes, id, 4) == 0; }

}  // namespace corvane::local::scanner
