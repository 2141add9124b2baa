#pragma once
// Views of the same memory as text and as bytes, for the APIs that want one or the other.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::bytes {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvane::bytes
