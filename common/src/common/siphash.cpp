#include "common/siphash.hpp"

#include <string>

namespace corvane::siphash {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0,
                      std::uint64_t k1, std::string_view bytes) {
  State s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
          0x7465646279746573ULL ^ k1};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t length = bytes.size();
  const std::size_t whole = length - length % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(data + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < compression_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(length & 0xff) << 56) | load_le(data + whole, length - whole);
  s.v3 ^= last;
  for (int r = 0; r < compression_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < finalization_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_zero(std::string_view bytes) { return siphash(1, 3, 0, 0, bytes); }

std::uint64_t hash_length_prefixed(std::string_view bytes) {
  std::string framed;
  framed.reserve(8 + bytes.size());
  const std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  framed.append(bytes);
  return siphash13_zero(framed);
}

}  // namespace corvane::siphash
