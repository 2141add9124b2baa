#pragma once
// BLAKE3 (hash and keyed modes, extendable output), for content hashes of audio files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
using Digest = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

// Incremental hasher: any split of the input into update() calls gives the same digest.
class Hasher {
 public:
  Hasher();
  // Keyed mode with a 32-byte key.
  explicit Hasher(const Key& key);

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything given so far; the hasher stays usable for more input.
  Digest finalize() const;
  // Any number of output bytes (extendable output); the first 32 are the digest.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  using Words = std::array<std::uint32_t, 8>;

  // The chunk (up to 1024 bytes) being absorbed.
  struct ChunkState {
    Words chaining_value{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;

    std::size_t length() const { return 64u * blocks_compressed + block_len; }
  };
  // What a node gives before its last compression: enough to produce its chaining value
  // or, at the root, any amount of output.
  struct Output {
    Words input_chaining_value{};
    std::array<std::uint32_t, 16> block_words{};
    std::uint64_t counter = 0;
    std::uint32_t block_len = 0;
    std::uint32_t flags = 0;
  };

  Hasher(const Words& key_words, std::uint32_t flags);
  void reset_chunk(std::uint64_t chunk_counter);
  void absorb_into_chunk(const std::uint8_t* data, std::size_t length);
  Output chunk_output() const;
  Output parent_output(const Words& left, const Words& right) const;
  void push_chunk_chaining_value(Words chaining_value, std::uint64_t total_chunks);
  Output root_output() const;

  Words key_words_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  // One entry per level of the tree still waiting for its right sibling: at most 54 for
  // inputs below 2^64 bytes.
  std::array<Words, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> data);
// The digest of `data` as 64 lower-case hexadecimal digits.
std::string hash_hex(std::string_view data);

}  // namespace corvane::blake3
