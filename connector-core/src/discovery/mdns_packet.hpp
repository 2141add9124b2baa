#pragma once
// Multicast DNS messages: the query this machine sends and a bounded reader of the answers.
// Names are followed through compression pointers at most a few times, and every length and
// count is checked against the packet before it is used.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::mdns_browser {

enum class RecordType : std::uint16_t { A = 1, Ptr = 12, Txt = 16, Aaaa = 28, Srv = 33, Any = 255 };

struct MdnsRecord {
  // Lower-case, with the trailing dot ("kitchen._raop._tcp.local.").
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  // PTR and SRV: the name pointed to.
  std::string target;
  // SRV.
  std::uint16_t port = 0;
  // A and AAAA: the address as text.
  std::string address;
};

struct MdnsMessage {
  bool is_response = false;
  std::vector<MdnsRecord> records;  // answers, then authority, then additional
};

inline constexpr std::size_t kMaxMdnsRecords = 64;

// One question for `name` of `type`.
std::vector<std::uint8_t> build_mdns_query(std::string_view name, RecordType type);

// The records of a packet; an error for anything malformed (a name past the end, a pointer
// loop, a count the packet cannot hold, more than kMaxMdnsRecords records).
Result<MdnsMessage> parse_mdns_packet(std::span<const std::uint8_t> packet);

}  // namespace corvane::mdns_browser
