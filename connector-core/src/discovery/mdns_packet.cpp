#include "discovery/mdns_packet.hpp"

#include <arpa/inet.h>

#include <optional>

#include "common/ascii.hpp"

namespace corvane::mdns_browser {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 255;
constexpr int kMaxPointerJumps = 8;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  std::optional<std::uint16_t> u16(std::size_t& offset) const {
    if (offset + 2 > packet_.size()) return std::nullopt;
    const auto value = static_cast<std::uint16_t>((packet_[offset] << 8) | packet_[offset + 1]);
    offset += 2;
    return value;
  }

  std::optional<std::uint32_t> u32(std::size_t& offset) const {
    const auto high = u16(offset);
    const auto low = high ? u16(offset) : std::nullopt;
    if (!low) return std::nullopt;
    return (std::uint32_t{*high} << 16) | *low;
  }

  // A possibly compressed name starting at `offset`; `offset` moves past its in-place part.
  std::optional<std::string> name(std::size_t& offset) const {
    std::string out;
    std::size_t at = offset;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= packet_.size()) return std::nullopt;
      const std::uint8_t length = packet_[at];
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= packet_.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
        const std::size_t pointer = (std::size_t{length & 0x3fu} << 8) | packet_[at + 1];
        // Pointers only go backwards: anything else is a loop or garbage.
        if (pointer >= at) return std::nullopt;
        if (!jumped) offset = at + 2;
        jumped = true;
        at = pointer;
        continue;
      }
      if ((length & 0xc0) != 0) return std::nullopt;
      if (length == 0) {
        if (!jumped) offset = at + 1;
        if (out.empty()) out = ".";
        return out;
      }
      if (at + 1 + length > packet_.size() || out.size() + length + 1 > kMaxNameLength) return std::nullopt;
      out.append(reinterpret_cast<const char*>(packet_.data()) + at + 1, length);
      out.push_back('.');
      at += 1 + length;
    }
  }

  std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t length) const {
    return packet_.subspan(offset, length);
  }
  std::size_t size() const { return packet_.size(); }

 private:
  std::span<const std::uint8_t> packet_;
};

void append_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (!label.empty()) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> build_mdns_query(std::string_view name, RecordType type) {
  std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  append_name(out, name);
  const auto code = static_cast<std::uint16_t>(type);
  out.insert(out.end(), {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xff), 0, 1});
  return out;
}

Result<MdnsMessage> parse_mdns_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderSize) return fail("mDNS packet shorter than its header");
  const Reader reader(packet);
  std::size_t offset = 2;
  const auto flags = *reader.u16(offset);
  const auto questions = *reader.u16(offset);
  const std::size_t records = std::size_t{*reader.u16(offset)} + *reader.u16(offset) + *reader.u16(offset);
  // Each question takes at least 5 bytes and each record at least 11.
  if (std::size_t{questions} * 5 + records * 11 > packet.size() - kHeaderSize) {
    return fail("mDNS counts beyond the packet");
  }
  if (records > kMaxMdnsRecords) return fail("mDNS packet with too many records");
  MdnsMessage message;
  message.is_response = (flags & 0x8000) != 0;
  offset = kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!reader.name(offset)) return fail("mDNS question name malformed");
    offset += 4;
    if (offset > packet.size()) return fail("mDNS question truncated");
  }
  for (std::size_t i = 0; i < records; ++i) {
    MdnsRecord record;
    auto name = reader.name(offset);
    if (!name) return fail("mDNS record name malformed");
    record.name = ascii::lower(*name);
    const auto type = reader.u16(offset);
    const auto klass = type ? reader.u16(offset) : std::nullopt;
    const auto ttl = klass ? reader.u32(offset) : std::nullopt;
    const auto length = ttl ? reader.u16(offset) : std::nullopt;
    if (!length || offset + *length > packet.size()) return fail("mDNS record truncated");
    record.type = *type;
    record.ttl = *ttl;
    const std::size_t end = offset + *length;
    std::size_t data = offset;
    switch (static_cast<RecordType>(record.type)) {
      case RecordType::Ptr: {
        auto target = reader.name(data);
        if (!target || data > end) return fail("mDNS PTR malformed");
        record.target = ascii::lower(*target);
        break;
      }
      case RecordType::Srv: {
        data += 4;
        const auto port = reader.u16(data);
        auto target = port ? reader.name(data) : std::nullopt;
        if (!target || data > end) return fail("mDNS SRV malformed");
        record.port = *port;
        record.target = ascii::lower(*target);
        break;
      }
      case RecordType::A:
      case RecordType::Aaaa: {
        const bool v4 = record.type == static_cast<std::uint16_t>(RecordType::A);
        if (*length != (v4 ? 4u : 16u)) return fail("mDNS address record of the wrong size");
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(v4 ? AF_INET : AF_INET6, packet.data() + offset, text, sizeof(text));
        record.address = text;
        break;
      }
      default:
        break;
    }
    offset = end;
    message.records.push_back(std::move(record));
  }
  return message;
}

}  // namespace corvane::mdns_browser
