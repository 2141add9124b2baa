#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::utf8 {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What a lead byte above ASCII starts: the sequence's length (0 when it starts none) and the
// allowed range of its second byte, which rules out overlong forms, surrogates and values past
// U+10FFFF.
struct LeadShape {
  std::size_t length = 0;
  std::uint32_t low = 0x80, high = 0xBF;
};

LeadShape shape_of(unsigned char lead) {
  LeadShape shape;
  if (lead >= 0xC2 && lead <= 0xDF) {
    shape.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    shape.length = 3;
    if (lead == 0xE0) shape.low = 0xA0;
    if (lead == 0xED) shape.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    shape.length = 4;
    if (lead == 0xF0) shape.low = 0x90;
    if (lead == 0xF4) shape.high = 0x8F;
  }
  return shape;
}

}  // namespace

std::size_t well_formed_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;
  const LeadShape shape = shape_of(lead);
  if (shape.length == 0 || bytes.size() < shape.length) return 0;
  for (std::size_t k = 1; k < shape.length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[k]);
    if (next < (k == 1 ? shape.low : 0x80) || next > (k == 1 ? shape.high : 0xBF)) return 0;
  }
  return shape.length;
}

bool is_valid_utf8(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII, the bulk of any log, eight bytes at a time.
    for (std::uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = well_formed_length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      // Logs are mostly ASCII: copy the whole run at once.
      std::size_t run_end = i + 1;
      while (run_end < bytes.size() && static_cast<unsigned char>(bytes[run_end]) < 0x80) ++run_end;
      out.append(bytes.substr(i, run_end - i));
      i = run_end;
      continue;
    }
    const auto [length, low, high] = shape_of(lead);
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    // The maximal valid prefix of a broken sequence becomes one replacement character.
    std::size_t taken = 1;
    bool complete = true;
    for (; taken < length; ++taken) {
      if (i + taken >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const std::uint32_t min = taken == 1 ? low : 0x80;
      const std::uint32_t max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += kReplacementCharacter;
      i += taken;
    }
  }
  return out;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return text.substr(0, at);
  }
  return text;
}

}  // namespace corvane::utf8
