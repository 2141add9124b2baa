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

namespace {

std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  }
  void absorb(std::uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::uint64_t key0, std::uint64_t key1,
                      int compression_rounds, int finalization_rounds) {
  SipState state{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
                 key1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= static_cast<std::uint64_t>(bytes[offset + static_cast<std::size_t>(i)]) << (8 * i);
    state.absorb(word, compression_rounds);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
  state.absorb(last, compression_rounds);
  state.v2 ^= 0xFF;
  for (int i = 0; i < finalization_rounds; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace corvane::hash
