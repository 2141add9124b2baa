#include "common/siphash.hpp"

#include <span>
#include <string>

#include "common/hash.hpp"

namespace corvane::siphash {

std::uint64_t siphash13_zero(std::string_view bytes) {
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return hash::siphash(view, 0, 0, 1, 3);
}

std::uint64_t hash_length_prefixed(std::string_view bytes) {
  std::string framed;
  framed.reserve(8 + bytes.size());
  const std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  framed.append(bytes);
  return siphash13_zero(framed);
}

}  // namespace corvane::siphash
