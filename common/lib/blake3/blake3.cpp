// Our BLAKE3 interface over the official C implementation. Nothing outside this folder
// includes <blake3.h>.

#include "common/blake3.hpp"

#include <blake3.h>

#include <new>

#include "common/hash.hpp"

namespace corvane::blake3 {
namespace {

static_assert(sizeof(blake3_hasher) <= Hasher::kStateBytes, "Hasher::kStateBytes is too small");
static_assert(alignof(blake3_hasher) <= Hasher::kStateAlign, "Hasher::kStateAlign is too small");
static_assert(kOutLen == BLAKE3_OUT_LEN && kKeyLen == BLAKE3_KEY_LEN);

}  // namespace

Hasher::Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }

Hasher::Hasher(const Key& key) { blake3_hasher_init_keyed(new (state_.data()) blake3_hasher, key.data()); }

void Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_.data())), data.data(), data.size());
}

void Hasher::update(std::string_view data) {
  blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_.data())), data.data(), data.size());
}

Digest Hasher::finalize() const {
  Digest digest{};
  finalize_xof(digest);
  return digest;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_.data())), out.data(),
                         out.size());
}

Digest hash(std::span<const std::uint8_t> data) {
  Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

std::string hash_hex(std::string_view data) {
  Hasher hasher;
  hasher.update(data);
  const Digest digest = hasher.finalize();
  return hash::to_hex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace corvane::blake3
