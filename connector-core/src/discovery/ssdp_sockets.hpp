#pragma once
// The sockets of SSDP and SOOD discovery and the reading of SSDP NOTIFY announcements. Plain
// interface; the Asio side (listener recipe, M-SEARCH socket, NOTIFY listener task) is in
// ssdp_sockets_asio.hpp.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/network_interfaces.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kSsdpMulticastGroup = "239.255.255.250";
inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::string_view kSoodMulticastGroup = "239.255.90.90";
inline constexpr std::uint16_t kSoodPort = 9003;
inline constexpr std::size_t kSsdpReceiveBuffer = 4096;

// The multicast M-SEARCH texts, byte for byte; also what the unicast sweep sends (the Host
// line keeps the group's address).
inline constexpr std::string_view kMediaRendererMsearch =
    "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n";
inline constexpr std::string_view kAllDevicesMsearch =
    "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n";

// Where a cycle's M-SEARCH socket binds: the primary LAN address (trimmed) when it is a
// usable dotted IPv4 address, else 0.0.0.0. Loopback, 0.0.0.0, link-local and 192.0.0.0/29
// are not usable.
network_interfaces::Ipv4Address msearch_egress_address(std::string_view primary_lan);

// The bytes of a datagram as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string decode_datagram_text(std::string_view bytes);

enum class NotifyAnnouncement { Ignored, MediaRendererAlive, MediaRendererByebye };

// Substring tests, not a parse of the request line: "MediaRenderer" anywhere, and the NTS
// value (any letter case) containing "byebye" or the text containing "ssdp:bye", else
// "ssdp:alive" anywhere.
NotifyAnnouncement classify_notify(std::string_view datagram);

// Whether the host of an http `location` is an address inside one of `networks`. Announced
// locations outside the machine's LAN are never fetched: a datagram is anyone's to send.
bool is_location_on_lan(std::string_view location, const std::vector<network_interfaces::LanNetwork>& networks);

// Bounds of the NOTIFY location queue: anyone on the LAN may send announcements, so one
// sender gets a share of the queue and the queue a size, whatever arrives between two cycles.
inline constexpr std::size_t kNotifyQueueCapacity = 1024;
inline constexpr std::size_t kNotifyLocationsPerSource = 16;

// LOCATIONs of ssdp:alive announcements heard since the last discovery cycle took them, in
// arrival order; a repeat of a queued location adds nothing. An announcement that finds the
// queue or its sender's share full is dropped and counted. Locations handed over early (to be
// described at once) still count against the bounds until the cycle's take.
class NotifyLocationQueue {
 public:
  struct Taken {
    std::vector<std::string> locations;
    // Announcements dropped since the previous take.
    std::uint64_t dropped = 0;
    // Renderers registered from early hand-overs since the previous take.
    std::uint32_t registered_early = 0;
  };

  // `on_fresh` is called (outside the queue's lock) whenever a location was newly queued.
  explicit NotifyLocationQueue(std::function<void()> on_fresh = {});

  // False when the announcement was dropped. `source` is the sender's address.
  bool push(std::string location, std::string_view source);
  // The cycle's take: what is still queued, and every bound starts afresh.
  Taken take_all();
  // The locations queued since the last take of either kind; bounds and repeats stay as they are.
  std::vector<std::string> take_fresh();
  void note_registered_early(std::uint32_t renderers);

 private:
  std::function<void()> on_fresh_;
  std::mutex mutex_;  // guards everything below
  std::vector<std::string> locations_;
  std::unordered_set<std::string> queued_;
  std::unordered_map<std::string, std::size_t> queued_per_source_;
  std::uint64_t dropped_ = 0;
  std::uint32_t registered_early_ = 0;
};

// One MediaRenderer M-SEARCH from a throw-away socket, before the listeners open, so the
// process's local-network access is warm. Never fails; the answers are not read.
void prime_discovery_sockets();

}  // namespace corvane::upnp
