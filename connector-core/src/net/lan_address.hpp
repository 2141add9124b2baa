#pragma once
// The computer's primary LAN address: detected from the interfaces, held by a `LanAddress`,
// re-detected when the set of LAN addresses changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ip_address.hpp"

namespace corvane::proxy {

// IPv4 address in host byte order.
using Ipv4 = std::uint32_t;

std::string ipv4_text(Ipv4 address);
std::optional<Ipv4> parse_ipv4(std::string_view text);

struct InterfaceIpv4 {
  std::string interface_name;
  Ipv4 address = 0;
  std::uint8_t prefix_length = 0;
};

// How this process sees the network; the system's view by default, a fixed one in tests.
struct NetworkView {
  // Every IPv4 address of every interface that is up, in the system's listing order.
  std::function<std::vector<InterfaceIpv4>()> list_ipv4;
  // The source address the system would use towards the internet.
  std::function<std::optional<Ipv4>()> default_route_source;
  // VPN, tunnel and virtual-switch interfaces, by name.
  std::function<bool(std::string_view interface_name)> is_excluded_interface;
  // Every IPv4 and IPv6 address of every interface, excluded ones included, as the system lists
  // them at the call; nothing when it could not list them (as when unset).
  std::function<std::optional<std::vector<ip_address::IpAddress>>()> list_every_address;
};

NetworkView system_network_view();

struct PrimaryLanCandidate {
  std::string interface_name;
  Ipv4 address = 0;
  bool on_default_route = false;
  bool is_private = false;
};

// Not 0.0.0.0, loopback, link-local or 192.0.0.0/29.
bool is_eligible_lan_address(Ipv4 address);
bool is_rfc1918(Ipv4 address);

inline constexpr std::chrono::milliseconds kLanAddressCheckInterval{15'000};

// One view of the network and the primary address chosen from it. Safe from any thread.
class LanAddress {
 public:
  explicit LanAddress(NetworkView view = system_network_view());

  // Every address of this computer, IPv4 and IPv6, read from the view at each call so that an
  // address the computer has just taken is among them; nothing when the view could not list them.
  std::optional<std::vector<ip_address::IpAddress>> own_addresses() const;
  // The candidates of one detection, in listing order.
  std::vector<PrimaryLanCandidate> probe_candidates() const;
  // Every eligible address with its prefix length, in listing order.
  std::vector<std::pair<Ipv4, std::uint8_t>> lan_ipv4_with_prefix() const;
  // The eligible addresses as sorted dotted texts joined with ",".
  std::string fingerprint() const;

  // The primary LAN address, detecting it when none is known yet; empty when there is none.
  std::string primary();
  // Detects again; an empty detection keeps the address held.
  void refresh();
  // Re-detects whenever the fingerprint changes, checking every `interval`, on the calling
  // thread until `stop` is asked; a stop request ends the wait at once.
  void watch(std::stop_token stop, std::chrono::milliseconds interval = kLanAddressCheckInterval);

  // Takes `view` and forgets the primary address chosen from the previous one.
  void use_view(NetworkView view);

 private:
  NetworkView view() const;

  mutable std::shared_mutex mutex_;
  NetworkView view_;
  std::string primary_;
};

// Default route and private first, then default route, then private, then the first.
std::optional<PrimaryLanCandidate> choose_primary_lan_candidate(const std::vector<PrimaryLanCandidate>& candidates);

}  // namespace corvane::proxy
