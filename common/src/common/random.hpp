#pragma once
// Randomness for secrets: a checked full read from the kernel.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace corvane::random {

// Fills every byte from getrandom(2); fails rather than leave any byte unfilled.
Status fill_secure(std::span<std::uint8_t> out);

// A random (version 4) UUID as 16 raw bytes, and in its canonical lower-case text form.
std::array<std::uint8_t, 16> uuid_v4_bytes();
std::string uuid_v4_text();

}  // namespace corvane::random
