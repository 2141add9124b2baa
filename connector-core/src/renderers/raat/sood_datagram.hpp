#pragma once
// Reading SOOD datagrams: the property map of any datagram with the SOOD magic, the RAAT port
// of an answer, and whether a datagram is an endpoint's answer at all.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::raat {

using SoodFields = std::map<std::string, std::string>;

inline constexpr std::uint16_t kSoodPort = 9003;
inline constexpr std::string_view kSoodMulticastGroup = "239.255.90.90";

// Properties from offset 6 to the first one that runs past the end; empty without the magic
// or for 6 bytes or fewer. Empty or non-UTF-8 names are dropped, a non-UTF-8 value reads as
// empty text, and a repeated name keeps its later value.
SoodFields parse_sood_fields(std::span<const std::uint8_t> datagram);

// The first readable "tcp_port" property, else the first "tcp_port=" line of the datagram
// read as text; nothing without the magic.
std::optional<std::uint16_t> parse_sood_response(std::span<const std::uint8_t> datagram);

// A decimal port: an optional "+", digits only, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The magic, version 2 and type "R": what an endpoint sends in answer or announcement. Our
// own queries (type "Q") echoed back by multicast loopback are not answers.
bool is_sood_answer(std::span<const std::uint8_t> datagram);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::raat
