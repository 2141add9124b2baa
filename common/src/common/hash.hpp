#pragma once
// Digests through OpenSSL (SHA-1, SHA-256, HMAC-SHA256) and the token fingerprint.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvane::openssl {
class DigestContext;
}

namespace corvane::hash {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// How credentials are compared and remembered without keeping them: the first 4 bytes of the
// SHA-256 of the token as 8 lower-case hexadecimal digits.
std::string token_fingerprint(std::string_view token);

// Incremental SHA-256 for streamed content.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything given so far; the hasher then starts over, empty.
  Sha256Digest finish();

 private:
  std::unique_ptr<openssl::DigestContext> context_;
};

// SipHash with `compression_rounds` and `finalization_rounds` (1 and 3: SipHash-1-3, the
// hash behind ids that must stay the same from run to run; 2 and 4: SipHash-2-4).
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t key0, std::uint64_t key1,
                      int compression_rounds = 1, int finalization_rounds = 3);

}  // namespace corvane::hash
