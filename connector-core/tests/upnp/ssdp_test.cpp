#include "upnp/ssdp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/discovery_log_capture.hpp"
#include "support/netns_sandbox.hpp"

namespace corvane::upnp {
namespace {

using network_interfaces::Ipv4Address;

TEST(SkipWarnings, each_device_warns_once_until_forgotten_and_a_fresh_report_warns_again) {
  const auto log = discovery_test::watch_text_log();
  SkipWarnings report;
  report.ssdp_skip_warn_once("http://10.61.0.1/d.xml", "description fetch failed");
  report.ssdp_skip_warn_once("http://10.61.0.1/d.xml", "description fetch failed");
  report.ssdp_skip_warn_once("http://10.61.0.2/d.xml", "no UDN");
  for (std::size_t i = 0; i < kSkipWarnMemory; ++i) report.ssdp_skip_warn_once("key-" + std::to_string(i), "x");
  report.ssdp_skip_warn_once("http://10.61.0.1/d.xml", "description fetch failed");  // forgotten meanwhile
  SkipWarnings().ssdp_skip_warn_once("http://10.61.0.2/d.xml", "no UDN");

  const auto warned = [&](std::string_view key) {
    std::size_t count = 0;
    for (const auto& line : log.lines_with(std::string("SSDP: Skipping device at ") + std::string(key))) {
      if (line.find("WARN") != std::string::npos) ++count;
    }
    return count;
  };
  EXPECT_EQ(warned("http://10.61.0.1/d.xml: description fetch failed"), 2u);
  EXPECT_EQ(warned("http://10.61.0.2/d.xml: no UDN"), 2u);
}

TEST(SsdpHeaders, extract_header_cases) {
  struct Case {
    std::string message;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nLocation: http://192.168.1.5:49152/description.xml\r\nST: x\r\n\r\n", "LOCATION",
       "http://192.168.1.5:49152/description.xml"},
      {"location:value", "LOCATION", "value"},
      {"NT: a\nLOCATION:   \n", "location", ""},
      {"LOCATION\r\nLocation: http://a/\r\n", "LOCATION", std::nullopt},
      {"USN: uuid:1::urn:x\r\nUSN: uuid:2\r\n", "USN", "uuid:1::urn:x"},
      {"LOCATIONS: http://b/\r\n", "LOCATION", "http://b/"},
      {"ST: x\r\n", "LOCATION", std::nullopt},
      {"", "LOCATION", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = extract_header(c.message, c.name);
    EXPECT_EQ(value.has_value(), c.value.has_value()) << c.message;
    if (value && c.value) {
      EXPECT_EQ(*value, *c.value) << c.message;
    }
  }
}

int bound_udp_socket(std::uint16_t port = 0) {
  const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return socket;
}

std::optional<std::string> receive(int socket, int timeout_ms, sockaddr_in* from = nullptr) {
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return std::nullopt;
  char buffer[2048];
  socklen_t length = sizeof(sockaddr_in);
  sockaddr_in source{};
  const auto got = ::recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &length);
  if (got < 0) return std::nullopt;
  if (from != nullptr) *from = source;
  return std::string(buffer, static_cast<size_t>(got));
}

void send_to(int socket, const std::string& text, const char* address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  ::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof(target));
}

TEST(SsdpSockets, a_refused_interface_join_does_not_stop_the_others) {
  testing::NetnsSandbox sandbox("ssdp-join", {"10.77.0.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces unavailable (needs root)";
  sandbox.run([] {
    const int socket = bound_udp_socket();
    const network_interfaces::InterfaceLister lister = [] {
      return std::optional(std::vector<network_interfaces::InterfaceAddress>{
          {"lo", *Ipv4Address::parse("10.77.0.1"), 24}, {"ghost0", *Ipv4Address::parse("10.88.0.1"), 24}});
    };
    EXPECT_TRUE(join_multicast_on_lan_interfaces(socket, *Ipv4Address::parse("239.255.255.250"), "SSDP", lister));
    const network_interfaces::InterfaceLister only_ghost = [] {
      return std::optional(std::vector<network_interfaces::InterfaceAddress>{
          {"ghost0", *Ipv4Address::parse("10.88.0.1"), 24}});
    };
    const int other = bound_udp_socket();
    EXPECT_FALSE(join_multicast_on_lan_interfaces(other, *Ipv4Address::parse("239.255.255.250"), "SSDP", only_ghost));
    const network_interfaces::InterfaceLister none = [] {
      return std::optional(std::vector<network_interfaces::InterfaceAddress>{});
    };
    EXPECT_TRUE(join_multicast_on_lan_interfaces(other, *Ipv4Address::parse("239.255.255.250"), "SSDP", none));
    ::close(socket);
    ::close(other);
  });
}

// Two listeners share the SSDP port: both must see every NOTIFY, and the answer to an
// M-SEARCH must reach the socket that sent it, never one of the listeners.
TEST(SsdpSockets, listeners_sharing_the_port_all_get_multicast_and_replies_reach_the_asker) {
  testing::NetnsSandbox sandbox("ssdp-share", {"10.77.0.1/24"});
  if (!sandbox.available()) GTEST_SKIP() << "network namespaces unavailable (needs root)";
  sandbox.run([] {
    const auto group = *Ipv4Address::parse("239.255.255.250");
    const int first = open_multicast_listener_socket(1900);
    const int second = open_multicast_listener_socket(1900);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(join_multicast_on_lan_interfaces(first, group, "SSDP"));
    ASSERT_TRUE(join_multicast_on_lan_interfaces(second, group, "SSDP"));

    const int device = bound_udp_socket();
    send_to(device, "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n", "239.255.255.250", 1900);
    EXPECT_EQ(receive(first, 1000).value_or(""), "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n");
    EXPECT_EQ(receive(second, 1000).value_or(""), "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\n\r\n");

    const int asker = bound_udp_socket();
    send_to(asker, "M-SEARCH * HTTP/1.1\r\n\r\n", "239.255.255.250", 1900);
    sockaddr_in from{};
    ASSERT_TRUE(receive(first, 1000, &from).has_value());
    ASSERT_TRUE(receive(second, 1000).has_value());
    for (int i = 0; i < 5; ++i) {
      ::sendto(device, "HTTP/1.1 200 OK\r\n\r\n", 19, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      EXPECT_TRUE(receive(asker, 1000).has_value()) << i;
    }
    EXPECT_FALSE(receive(first, 100).has_value());
    EXPECT_FALSE(receive(second, 100).has_value());
    for (int socket : {first, second, device, asker}) ::close(socket);
  });
}

}  // namespace
}  // namespace corvane::upnp
