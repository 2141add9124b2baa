#include "net/lan_address.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "logging/proxy_log.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::proxy {
namespace {

bool in_block(Ipv4 address, Ipv4 network, int prefix) {
  const Ipv4 mask = prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (Ipv4{a} << 24) | (Ipv4{b} << 16) | (Ipv4{c} << 8) | Ipv4{d};
}

Ipv4 from_octets(const network_interfaces::Ipv4Address& address) {
  const auto& o = address.octets;
  return ip(o[0], o[1], o[2], o[3]);
}

std::vector<InterfaceIpv4> list_system_ipv4() {
  std::vector<InterfaceIpv4> found;
  const auto listed = network_interfaces::list_system_interfaces();
  if (!listed) return found;
  for (const auto& entry : *listed) {
    found.push_back({entry.interface_name, from_octets(entry.address), entry.prefix_length});
  }
  return found;
}

std::optional<Ipv4> system_default_route_source() {
  const auto address = network_interfaces::local_ipv4_via_default_route();
  if (!address) return std::nullopt;
  return from_octets(*address);
}

}  // namespace

std::string ipv4_text(Ipv4 address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto digits = static_cast<std::size_t>(end - text.data());
    if (error != std::errc{} || digits == 0 || digits > 3 || value > 255) return std::nullopt;
    text.remove_prefix(digits);
    address = (address << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

NetworkView system_network_view() {
  return NetworkView{list_system_ipv4, system_default_route_source, network_interfaces::is_discovery_excluded_interface,
                     network_interfaces::list_every_system_address};
}

LanAddress::LanAddress(NetworkView view) : view_(std::move(view)) {}

NetworkView LanAddress::view() const {
  std::shared_lock lock(mutex_);
  return view_;
}

void LanAddress::use_view(NetworkView view) {
  std::unique_lock lock(mutex_);
  view_ = std::move(view);
  // The held address was chosen from the previous view.
  primary_.clear();
}

bool is_eligible_lan_address(Ipv4 address) {
  return address != 0 && !in_block(address, ip(127, 0, 0, 0), 8) && !in_block(address, ip(169, 254, 0, 0), 16) &&
         !in_block(address, ip(192, 0, 0, 0), 29);
}

bool is_rfc1918(Ipv4 address) {
  return in_block(address, ip(10, 0, 0, 0), 8) || in_block(address, ip(172, 16, 0, 0), 12) ||
         in_block(address, ip(192, 168, 0, 0), 16);
}

std::optional<std::vector<ip_address::IpAddress>> LanAddress::own_addresses() const {
  const NetworkView view = this->view();
  if (!view.list_every_address) return std::nullopt;
  return view.list_every_address();
}

std::vector<PrimaryLanCandidate> LanAddress::probe_candidates() const {
  const NetworkView view = this->view();
  const auto default_source = view.default_route_source();
  std::optional<std::string> default_interface;
  if (default_source) {
    for (const auto& entry : view.list_ipv4()) {
      if (entry.address == *default_source && !view.is_excluded_interface(entry.interface_name)) {
        default_interface = entry.interface_name;
        break;
      }
    }
  }
  std::vector<PrimaryLanCandidate> candidates;
  for (const auto& entry : view.list_ipv4()) {
    if (view.is_excluded_interface(entry.interface_name) || !is_eligible_lan_address(entry.address)) continue;
    candidates.push_back({entry.interface_name, entry.address,
                          default_interface.has_value() && *default_interface == entry.interface_name,
                          is_rfc1918(entry.address)});
  }
  return candidates;
}

std::optional<PrimaryLanCandidate> choose_primary_lan_candidate(const std::vector<PrimaryLanCandidate>& candidates) {
  const auto first_where = [&](auto predicate) -> std::optional<PrimaryLanCandidate> {
    const auto found = std::find_if(candidates.begin(), candidates.end(), predicate);
    if (found == candidates.end()) return std::nullopt;
    return *found;
  };
  if (auto chosen = first_where([](const auto& c) { return c.on_default_route && c.is_private; })) return chosen;
  if (auto chosen = first_where([](const auto& c) { return c.on_default_route; })) return chosen;
  if (auto chosen = first_where([](const auto& c) { return c.is_private; })) return chosen;
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

std::vector<std::pair<Ipv4, std::uint8_t>> LanAddress::lan_ipv4_with_prefix() const {
  const NetworkView view = this->view();
  std::vector<std::pair<Ipv4, std::uint8_t>> addresses;
  for (const auto& entry : view.list_ipv4()) {
    if (view.is_excluded_interface(entry.interface_name) || !is_eligible_lan_address(entry.address)) continue;
    addresses.emplace_back(entry.address, entry.prefix_length);
  }
  return addresses;
}

std::string LanAddress::fingerprint() const {
  std::vector<std::string> texts;
  for (const auto& [address, prefix] : lan_ipv4_with_prefix()) texts.push_back(ipv4_text(address));
  std::sort(texts.begin(), texts.end());
  return fmt::format("{}", fmt::join(texts, ","));
}

void LanAddress::refresh() {
  const auto candidates = probe_candidates();
  const auto default_source = view().default_route_source();
  const std::string default_text = default_source ? ipv4_text(*default_source) : std::string("none");
  std::string fresh;
  if (const auto chosen = choose_primary_lan_candidate(candidates)) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& candidate : candidates) {
      rows.push_back({{"default_route_iface", candidate.on_default_route},
                      {"iface", candidate.interface_name},
                      {"ip", ipv4_text(candidate.address)},
                      {"rfc1918", candidate.is_private}});
    }
    fresh = ipv4_text(chosen->address);
    log_line(LogLevel::info, fmt::format("[Proxy] primary LAN candidates={} choice={} iface={} default_route={}",
                                         rows.dump(), fresh, chosen->interface_name, default_text));
  } else {
    log_line(LogLevel::error,
             fmt::format("[Proxy] primary LAN candidates=[] default_route={} — no eligible address", default_text));
    const auto fallback = lan_ipv4_with_prefix();
    if (!fallback.empty()) {
      fresh = ipv4_text(fallback.front().first);
    } else {
      log_line(LogLevel::error, "[Proxy] could not detect any LAN IPv4 — stream URLs may be unreachable");
    }
  }
  std::unique_lock lock(mutex_);
  std::string& held = primary_;
  if (fresh.empty()) {
    if (!held.empty()) {
      log_line(LogLevel::info, fmt::format("[Proxy] primary LAN enumeration empty — holding last stable {}", held));
      write_beacon("info", "network", "primary_lan_stale_hold", {{"attempted", ""}, {"held", held}});
    }
    return;
  }
  if (held.empty()) {
    held = fresh;
  } else if (held != fresh) {
    log_line(LogLevel::info, fmt::format("[Proxy] LAN IP changed old={} new={}", held, fresh));
    write_beacon("info", "network", "proxy lan ip changed", {{"new", fresh}, {"old", held}});
    held = fresh;
  }
}

std::string LanAddress::primary() {
  {
    std::shared_lock lock(mutex_);
    if (!primary_.empty()) return primary_;
  }
  refresh();
  std::shared_lock lock(mutex_);
  return primary_;
}

void LanAddress::watch(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::string remembered = fingerprint();
  while (true) {
    {
      // Nothing notifies: the wait ends at the interval or at a stop request.
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::string fresh = fingerprint();
    if (fresh == remembered) continue;
    log_line(LogLevel::debug, "[Proxy] LAN interface fingerprint changed — refreshing primary IP");
    remembered = std::move(fresh);
    refresh();
  }
}

}  // namespace corvane::proxy
