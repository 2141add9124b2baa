#include "common/hash.hpp"

#include "lib/openssl/digest.hpp"

namespace corvane::hash {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest out{};
  openssl::digest(openssl::DigestAlgorithm::Sha1, data, out);
  return out;
}

Sha1Digest sha1(std::string_view data) { return sha1(bytes_of(data)); }

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  openssl::digest(openssl::DigestAlgorithm::Sha256, data, out);
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  openssl::hmac_sha256(bytes_of(key), bytes_of(data), out);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string token_fingerprint(std::string_view token) {
  const Sha256Digest digest = sha256(token);
  return to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

Sha256Hasher::Sha256Hasher()
    : context_(std::make_unique<openssl::DigestContext>(openssl::DigestAlgorithm::Sha256)) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::span<const std::uint8_t> data) { context_->update(data); }
void Sha256Hasher::update(std::string_view data) { context_->update(bytes_of(data)); }

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  context_->finish(out);
  return out;
}

}  // namespace corvane::hash
