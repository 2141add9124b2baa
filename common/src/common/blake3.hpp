#pragma once
// BLAKE3 (hash mode, extendable output), for content hashes of audio files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::blake3 {

inline constexpr std::size_t kOutLen = 32;
using Digest = std::array<std::uint8_t, kOutLen>;

class Hasher {
 public:
  Hasher();
  // Keyed mode with a 32-byte key.
  explicit Hasher(const std::array<std::uint8_t, 32>& key);
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Digest finalize() const;
  // Any number of output bytes (extendable output); the first 32 are the digest.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  struct ChunkState {
    std::array<std::uint32_t, 8> chaining_value{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
  };
  std::array<std::uint32_t, 8> key_words_{};
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
  std::uint32_t flags_ = 0;
  // implementation helpers live in the .cpp
  friend struct HasherAccess;
};

Digest hash(std::span<const std::uint8_t> data);
std::string hash_hex(std::string_view data);

}  // namespace corvane::blake3
