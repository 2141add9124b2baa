#pragma once
// SipHash-1-3 with zero keys, for values that must be the same in every run and both programs
// (content hashes compared across processes); not for anything an attacker chooses.

#include <cstdint>
#include <string_view>

namespace corvane::siphash {

// SipHash-1-3 of `bytes` with both keys zero.
std::uint64_t siphash13_zero(std::string_view bytes);

// The hash of a byte string as a length-prefixed value: its length as an 8-byte little-endian
// integer, then the bytes (SipHash-1-3, zero keys).
std::uint64_t hash_length_prefixed(std::string_view bytes);

}  // namespace corvane::siphash
