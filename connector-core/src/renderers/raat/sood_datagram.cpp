#include "renderers/raat/sood_datagram.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace corvane::raat {
namespace {

constexpr std::size_t kHeaderSize = 6;

bool has_magic(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 4 && datagram[0] == 'S' && datagram[1] == 'O' && datagram[2] == 'O' && datagram[3] == 'D';
}

std::string_view text_at(std::span<const std::uint8_t> datagram, std::size_t offset, std::size_t length) {
  return {reinterpret_cast<const char*>(datagram.data()) + offset, length};
}

struct Property {
  std::string_view name;
  std::string_view value;
};

// Walks the properties from offset 6, stopping at the first that runs past the end.
template <typename Visit>
void walk_properties(std::span<const std::uint8_t> datagram, Visit&& visit) {
  std::size_t offset = kHeaderSize;
  while (offset < datagram.size()) {
    const std::size_t name_length = datagram[offset];
    ++offset;
    if (name_length > datagram.size() - offset) return;
    const auto name = text_at(datagram, offset, name_length);
    offset += name_length;
    if (datagram.size() - offset < 2) return;
    const std::size_t value_length = (std::size_t{datagram[offset]} << 8) | datagram[offset + 1];
    offset += 2;
    if (value_length > datagram.size() - offset) return;
    const auto value = text_at(datagram, offset, value_length);
    offset += value_length;
    if (!visit(Property{name, value})) return;
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

SoodFields parse_sood_fields(std::span<const std::uint8_t> datagram) {
  SoodFields fields;
  if (datagram.size() <= kHeaderSize || !has_magic(datagram)) return fields;
  walk_properties(datagram, [&](const Property& property) {
    if (!property.name.empty() && utf8::is_valid_utf8(property.name)) {
      fields[std::string(property.name)] = utf8::is_valid_utf8(property.value) ? std::string(property.value) : "";
    }
    return true;
  });
  return fields;
}

std::optional<std::uint16_t> parse_sood_response(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize || !has_magic(datagram)) return std::nullopt;
  std::optional<std::uint16_t> port;
  walk_properties(datagram, [&](const Property& property) {
    if (property.name == "tcp_port" && utf8::is_valid_utf8(property.value)) port = parse_port_text(property.value);
    return !port;
  });
  if (port) return port;
  const std::string text = utf8::to_valid_utf8(text_at(datagram, 0, datagram.size()));
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find_first_of(std::string_view("\n\0", 2), start), text.size());
    const auto line = ascii::trim(std::string_view(text).substr(start, end - start));
    if (line.starts_with("tcp_port=")) {
      if (auto found = parse_port_text(ascii::trim(line.substr(9)))) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool is_sood_answer(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= kHeaderSize && has_magic(datagram) && datagram[4] == 0x02 && datagram[5] == 'R';
}

}  // namespace corvane::raat
