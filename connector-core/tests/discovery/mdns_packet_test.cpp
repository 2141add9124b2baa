#include "discovery/mdns_packet.hpp"

#include <gtest/gtest.h>

#include "discovery/mdns_browser_task.hpp"
#include "discovery/mdns_resolver.hpp"

namespace corvane::mdns_browser {
namespace {

struct Packet {
  std::vector<std::uint8_t> bytes = {0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int answers = 0;

  void u16(unsigned value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  void name(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      auto dot = text.find('.', start);
      bytes.push_back(static_cast<std::uint8_t>(dot - start));
      bytes.insert(bytes.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    bytes.push_back(0);
  }
  void record(const std::string& owner, unsigned type, unsigned ttl, const std::vector<std::uint8_t>& data) {
    name(owner);
    u16(type);
    u16(1);
    u16(ttl >> 16);
    u16(ttl & 0xffff);
    u16(static_cast<unsigned>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes[7] = static_cast<std::uint8_t>(++answers);
  }
};

std::vector<std::uint8_t> encoded_name(const std::string& text) {
  Packet scratch;
  scratch.bytes.clear();
  scratch.name(text);
  return scratch.bytes;
}

Packet receiver(const std::string& instance, const std::string& host, std::vector<std::uint8_t> address,
                unsigned ptr_ttl = 4500) {
  Packet packet;
  packet.record("_raop._tcp.local.", 12, ptr_ttl, encoded_name(instance + "._raop._tcp.local."));
  auto srv = std::vector<std::uint8_t>{0, 0, 0, 0, 0x1b, 0x58};
  const auto target = encoded_name(host);
  srv.insert(srv.end(), target.begin(), target.end());
  packet.record(instance + "._raop._tcp.local.", 33, 120, srv);
  packet.record(host, address.size() == 4 ? 1 : 28, 120, address);
  return packet;
}

TEST(MdnsPacket, reads_ptr_srv_and_addresses) {
  const auto packet = receiver("Lounge", "lounge.local.", {10, 83, 0, 7});
  const auto message = parse_mdns_packet(packet.bytes);
  ASSERT_TRUE(message) << message.error().message;
  ASSERT_EQ(message->records.size(), 3u);
  EXPECT_EQ(message->records[0].target, "lounge._raop._tcp.local.");
  EXPECT_EQ(message->records[1].port, 7000);
  EXPECT_EQ(message->records[1].target, "lounge.local.");
  EXPECT_EQ(message->records[2].address, "10.83.0.7");
}

TEST(MdnsPacket, malformed_packets_are_refused) {
  auto loop = Packet();
  loop.name("_raop._tcp.local.");
  loop.u16(12);
  loop.u16(1);
  loop.u16(0);
  loop.u16(120);
  loop.u16(2);
  const auto self = loop.bytes.size();
  loop.u16(0xc000 | static_cast<unsigned>(self));
  loop.bytes[7] = 1;
  EXPECT_FALSE(parse_mdns_packet(loop.bytes));

  auto beyond = receiver("A", "a.local.", {10, 0, 0, 1});
  beyond.bytes[7] = 40;
  EXPECT_FALSE(parse_mdns_packet(beyond.bytes));

  auto truncated = receiver("A", "a.local.", {10, 0, 0, 1});
  truncated.bytes.resize(truncated.bytes.size() - 3);
  EXPECT_FALSE(parse_mdns_packet(truncated.bytes));

  auto forward = Packet();
  forward.bytes.push_back(0xc0);
  forward.bytes.push_back(0x40);
  forward.bytes[7] = 1;
  forward.bytes.resize(40, 0);
  EXPECT_FALSE(parse_mdns_packet(forward.bytes));

  EXPECT_FALSE(parse_mdns_packet(std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(MdnsResolver, resolves_each_address_once_and_reports_goodbyes) {
  MdnsResolver resolver{"_raop._tcp.local."};
  auto first = resolver.accept(*parse_mdns_packet(receiver("Lounge", "lounge.local.", {10, 83, 0, 7}).bytes));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].full_name, "lounge._raop._tcp.local.");
  EXPECT_EQ(first[0].addresses, std::vector<std::string>{"10.83.0.7"});
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  auto second = resolver.accept(*parse_mdns_packet(receiver("Lounge", "lounge.local.", v6).bytes));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].addresses, std::vector<std::string>{"fe80::1"});
  EXPECT_TRUE(resolver.accept(*parse_mdns_packet(receiver("Lounge", "lounge.local.", v6).bytes)).empty());
  auto gone = resolver.accept(*parse_mdns_packet(receiver("Lounge", "lounge.local.", v6, 0).bytes));
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone[0].kind, BrowseEvent::Kind::Removed);
}

TEST(MdnsResolver, instance_table_is_bounded) {
  MdnsResolver resolver{"_raop._tcp.local."};
  std::size_t resolved = 0;
  for (int i = 0; i < 200; ++i) {
    const auto name = "r" + std::to_string(i);
    resolved += resolver
                    .accept(*parse_mdns_packet(
                        receiver(name, name + ".local.", {10, 0, 1, static_cast<std::uint8_t>(i)}).bytes))
                    .size();
  }
  EXPECT_EQ(resolved, MdnsResolver::kMaxInstances);
}

TEST(MdnsAddresses, only_private_or_link_local_addresses_are_kept) {
  for (const auto* good : {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.1", "169.254.3.4", "fe80::1", "fd00::5"}) {
    EXPECT_TRUE(is_acceptable_receiver_address(good)) << good;
  }
  for (const auto* bad : {"127.0.0.1", "8.8.8.8", "172.32.0.1", "::1", "2001:db8::1", "0.0.0.0", "224.0.0.251", "x"}) {
    EXPECT_FALSE(is_acceptable_receiver_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvane::mdns_browser
