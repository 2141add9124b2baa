#pragma once
// BLAKE3 (hash and keyed modes, extendable output), for content hashes of audio files; the
// official C implementation with its SIMD kernels underneath (common/lib/blake3).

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

  // Room for the C implementation's hasher state, so that a hasher needs no allocation.
  static constexpr std::size_t kStateBytes = 1912;
  static constexpr std::size_t kStateAlign = 8;

 private:
  alignas(kStateAlign) std::array<unsigned char, kStateBytes> state_{};
};

Digest hash(std::span<const std::uint8_t> data);
// The digest of `data` as 64 lower-case hexadecimal digits.
std::string hash_hex(std::string_view data);

}  // namespace corvane::blake3
