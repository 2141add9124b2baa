#pragma once
// The one wrapper of OpenSSL's EVP digests and MACs. Nothing else calls libcrypto directly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace corvane::openssl {

enum class DigestAlgorithm { Sha1, Sha256 };

std::size_t digest_size(DigestAlgorithm algorithm);

// An incremental digest. Failures inside libcrypto here can only mean memory exhaustion or a
// broken installation; they end the process with OpenSSL's own error text.
class DigestContext {
 public:
  explicit DigestContext(DigestAlgorithm algorithm);
  ~DigestContext();
  DigestContext(DigestContext&&) noexcept;
  DigestContext& operator=(DigestContext&&) noexcept;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Writes digest_size() bytes to `out` and starts a new digest.
  void finish(std::span<std::uint8_t> out);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// One-shot digest of `data` into `out` (digest_size() bytes).
void digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// HMAC with SHA-256 into `out` (32 bytes).
void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t> out);

}  // namespace corvane::openssl
