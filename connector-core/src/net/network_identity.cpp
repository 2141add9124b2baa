#include "net/network_identity.hpp"

#include <linux/route.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "common/fs.hpp"
#include "common/hash.hpp"

namespace corvane::network_identity {
namespace {

// The kernel prints each address as the hexadecimal of its 32 bits in memory (network order),
// read back as a host integer.
std::optional<std::uint32_t> hex_word(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

network_interfaces::Ipv4Address address_of(std::uint32_t word) {
  network_interfaces::Ipv4Address address;
  std::memcpy(address.octets.data(), &word, sizeof word);
  return address;
}

}  // namespace

Result<DefaultRoute> default_route_from_table(std::string_view table) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column heads
  std::optional<DefaultRoute> best;
  std::uint32_t best_metric = std::numeric_limits<std::uint32_t>::max();
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string name, destination, gateway, flags, references, use, metric, mask;
    if (!(columns >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask)) continue;
    const auto destination_word = hex_word(destination);
    const auto gateway_word = hex_word(gateway);
    const auto flag_bits = hex_word(flags);
    const auto mask_word = hex_word(mask);
    std::uint32_t metric_value = 0;
    const auto parsed = std::from_chars(metric.data(), metric.data() + metric.size(), metric_value);
    if (!destination_word || !gateway_word || !flag_bits || !mask_word || parsed.ec != std::errc()) continue;
    if (*destination_word != 0 || *mask_word != 0 || (*flag_bits & RTF_UP) == 0) continue;
    if (best && metric_value >= best_metric) continue;
    DefaultRoute route{name, std::nullopt};
    if ((*flag_bits & RTF_GATEWAY) != 0 && *gateway_word != 0) route.gateway = address_of(*gateway_word);
    best = std::move(route);
    best_metric = metric_value;
  }
  if (!best) return fail("no default route");
  return *best;
}

Result<DefaultRoute> default_ipv4_route() {
  // thread-self: the table of this thread's network namespace, not the main thread's.
  auto table = fs::read_file("/proc/thread-self/net/route", 16u * 1024 * 1024);
  if (!table) return std::move(table).error();
  return default_route_from_table(*table);
}

std::string network_id_for(std::string_view gateway_text) {
  const auto digest = hash::sha256(gateway_text);
  return hash::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<NetworkIdentity> detect_network_identity() {
  auto route = default_ipv4_route();
  if (!route) return fail("Failed to detect network interface: " + route.error().message);
  NetworkIdentity identity;
  identity.gateway_ip = route->gateway ? route->gateway->to_string() : std::string("unknown");
  identity.network_id = network_id_for(identity.gateway_ip);
  identity.ssid = wifi_ssid(route->interface_name);
  return identity;
}

}  // namespace corvane::network_identity
