// The Wi-Fi name of a wireless interface, asked of the kernel's nl80211 family over generic
// netlink (no daemon and no tool needed).
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "net/network_identity.hpp"

namespace corvane::network_identity {
namespace {

constexpr std::size_t kNlAlign = 4;
constexpr std::size_t aligned(std::size_t size) { return (size + kNlAlign - 1) & ~(kNlAlign - 1); }
constexpr std::size_t kSsidMaxBytes = 32;

void append_attribute(std::vector<std::uint8_t>& message, std::uint16_t type, const void* data, std::size_t size) {
  nlattr head{};
  head.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
  head.nla_type = type;
  const std::size_t start = message.size();
  message.resize(start + aligned(head.nla_len), 0);
  std::memcpy(message.data() + start, &head, sizeof head);
  std::memcpy(message.data() + start + NLA_HDRLEN, data, size);
}

// The payload of attribute `type` among the attributes in `attributes`, bounds checked.
std::optional<std::span<const std::uint8_t>> find_attribute(std::span<const std::uint8_t> attributes,
                                                            std::uint16_t type) {
  std::size_t offset = 0;
  while (offset + NLA_HDRLEN <= attributes.size()) {
    nlattr head{};
    std::memcpy(&head, attributes.data() + offset, sizeof head);
    if (head.nla_len < NLA_HDRLEN || offset + head.nla_len > attributes.size()) return std::nullopt;
    if ((head.nla_type & NLA_TYPE_MASK) == type) {
      return attributes.subspan(offset + NLA_HDRLEN, head.nla_len - NLA_HDRLEN);
    }
    offset += aligned(head.nla_len);
  }
  return std::nullopt;
}

// One generic-netlink request and the attributes of its first reply; none on an error reply,
// a timeout or a malformed answer.
std::optional<std::vector<std::uint8_t>> ask(int socket, std::uint16_t family, std::uint8_t command,
                                             const std::vector<std::uint8_t>& attributes) {
  std::vector<std::uint8_t> message(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  message.insert(message.end(), attributes.begin(), attributes.end());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(message.size());
  header.nlmsg_type = family;
  header.nlmsg_flags = NLM_F_REQUEST;
  header.nlmsg_seq = 1;
  genlmsghdr generic{};
  generic.cmd = command;
  generic.version = 1;
  std::memcpy(message.data(), &header, sizeof header);
  std::memcpy(message.data() + NLMSG_HDRLEN, &generic, sizeof generic);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> reply(64 * 1024);
  const ssize_t got = ::recv(socket, reply.data(), reply.size(), 0);
  if (got < static_cast<ssize_t>(NLMSG_HDRLEN)) return std::nullopt;
  nlmsghdr answer{};
  std::memcpy(&answer, reply.data(), sizeof answer);
  if (answer.nlmsg_type == NLMSG_ERROR || answer.nlmsg_len > static_cast<std::size_t>(got) ||
      answer.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(reply.begin() + NLMSG_HDRLEN + GENL_HDRLEN, reply.begin() + answer.nlmsg_len);
}

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC)) {
    if (fd_.valid()) {
      timeval limit{1, 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
  }
  bool valid() const { return fd_.valid(); }
  int get() const { return fd_.get(); }

 private:
  fs::UniqueFd fd_;
};

}  // namespace

std::optional<std::string> wifi_ssid(const std::string& interface_name) {
  std::error_code error;
  if (!std::filesystem::exists("/sys/class/net/" + interface_name + "/wireless", error)) return std::nullopt;
  const unsigned index = ::if_nametoindex(interface_name.c_str());
  if (index == 0) return std::nullopt;
  NetlinkSocket socket;
  if (!socket.valid()) return std::nullopt;

  std::vector<std::uint8_t> family_request;
  append_attribute(family_request, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME, sizeof NL80211_GENL_NAME);
  const auto family_reply = ask(socket.get(), GENL_ID_CTRL, CTRL_CMD_GETFAMILY, family_request);
  if (!family_reply) return std::nullopt;
  const auto family_id = find_attribute(*family_reply, CTRL_ATTR_FAMILY_ID);
  if (!family_id || family_id->size() < sizeof(std::uint16_t)) return std::nullopt;
  std::uint16_t family = 0;
  std::memcpy(&family, family_id->data(), sizeof family);

  std::vector<std::uint8_t> interface_request;
  const std::uint32_t index32 = index;
  append_attribute(interface_request, NL80211_ATTR_IFINDEX, &index32, sizeof index32);
  const auto interface_reply = ask(socket.get(), family, NL80211_CMD_GET_INTERFACE, interface_request);
  if (!interface_reply) return std::nullopt;
  const auto ssid = find_attribute(*interface_reply, NL80211_ATTR_SSID);
  if (!ssid || ssid->empty() || ssid->size() > kSsidMaxBytes) return std::nullopt;
  return utf8::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(ssid->data()), ssid->size()));
}

}  // namespace corvane::network_identity
