#include "net/network_reachability.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "net/lan_address.hpp"
#include "net/network_interfaces.hpp"

namespace corvane::network_reachability {
namespace {

using network_interfaces::Ipv4Address;

std::string player_label(std::string_view renderer_name) {
  const std::string_view trimmed = ascii::trim(renderer_name);
  return trimmed.empty() ? std::string("Your network player") : std::string(trimmed);
}

bool same_subnet(const Ipv4Address& a, const Ipv4Address& b) {
  return a.octets[0] == b.octets[0] && a.octets[1] == b.octets[1] && a.octets[2] == b.octets[2];
}

bool any_probe_ok(const nlohmann::json& summary) {
  return std::any_of(summary.begin(), summary.end(), [](const nlohmann::json& entry) {
    return entry.is_object() && entry.value("self_probe", nlohmann::json()) == "ok";
  });
}

std::string text_field(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::vector<AdapterIp> list_adapter_ips() {
  std::vector<AdapterIp> adapters;
  const auto listed = network_interfaces::list_system_interfaces();
  if (!listed) return adapters;
  for (const auto& entry : *listed) {
    const auto& octets = entry.address.octets;
    if (octets[0] == 127 || (octets[0] == 169 && octets[1] == 254) || entry.address == Ipv4Address{}) continue;
    const std::string ip = entry.address.to_string();
    if (std::any_of(adapters.begin(), adapters.end(), [&](const AdapterIp& known) { return known.ip == ip; })) continue;
    adapters.push_back({ip, entry.interface_name, network_interfaces::is_discovery_excluded_interface(entry.interface_name)});
  }
  return adapters;
}

std::optional<ReachabilityDiagnostic> diagnose_adapter_mismatch(std::string_view renderer_ip,
                                                                std::string_view stream_host,
                                                                const nlohmann::json* probe_summary,
                                                                const std::vector<AdapterIp>& adapters) {
  const std::string_view renderer_text = ascii::trim(renderer_ip);
  const std::string_view host_text = ascii::trim(stream_host);
  const auto renderer = Ipv4Address::parse(renderer_text);
  const auto host = Ipv4Address::parse(host_text);
  if (!renderer || !host) return std::nullopt;
  const auto on_renderer_subnet = [&](std::string_view ip) {
    const auto parsed = Ipv4Address::parse(ip);
    return parsed && same_subnet(*parsed, *renderer);
  };
  const AdapterIp* advertised = nullptr;
  for (const auto& adapter : adapters) {
    if (adapter.ip == host_text) {
      advertised = &adapter;
      break;
    }
  }
  if (advertised && advertised->excluded) {
    return ReachabilityDiagnostic{
        fmt::format("Your network player could not download audio from this computer because Corvane advertised "
                    "stream address {} on the \"{}\" adapter — a VPN or virtual network interface that your player "
                    "cannot reach. Disable or disconnect that adapter, or ensure Corvane uses your home LAN address "
                    "instead.",
                    host_text, advertised->name),
        "vpn_adapter_mismatch", false};
  }
  // A stream address that answered its own probe was reachable: another working address is
  // then no sign that the wrong one was advertised.
  const bool advertised_answered =
      probe_summary != nullptr && probe_summary->is_array() &&
      std::any_of(probe_summary->begin(), probe_summary->end(), [&](const nlohmann::json& entry) {
        return entry.is_object() && text_field(entry, "ip") == host_text && text_field(entry, "self_probe") == "ok";
      });
  if (probe_summary != nullptr && probe_summary->is_array() && !advertised_answered) {
    const AdapterIp* working = nullptr;
    std::string working_ip;
    for (const auto& entry : *probe_summary) {
      if (!entry.is_object() || text_field(entry, "self_probe") != "ok" || text_field(entry, "source") != "same-subnet") {
        continue;
      }
      const std::string ip = text_field(entry, "ip");
      if (!on_renderer_subnet(ip)) continue;
      for (const auto& adapter : adapters) {
        if (adapter.ip == ip) {
          working = &adapter;
          working_ip = ip;
        }
      }
    }
    if (working != nullptr && working_ip != host_text) {
      return ReachabilityDiagnostic{
          fmt::format("Your network player at {} could not reach Corvane's stream address {}, but this computer can "
                      "serve audio on {} ({}) on the same network. A second network adapter (often a dormant VPN "
                      "interface) is sending players the wrong address.",
                      renderer_text, host_text, working_ip, working->name),
          "vpn_adapter_mismatch", false};
    }
  }
  if (advertised && !same_subnet(*host, *renderer) &&
      std::any_of(adapters.begin(), adapters.end(),
                  [&](const AdapterIp& adapter) { return !adapter.excluded && on_renderer_subnet(adapter.ip); })) {
    return ReachabilityDiagnostic{
        fmt::format("Your network player at {} is on a different subnet than the stream address Corvane advertised "
                    "({} on \"{}\"). Check for a VPN or second network adapter on this computer.",
                    renderer_text, host_text, advertised->name),
        "vpn_adapter_mismatch", false};
  }
  return std::nullopt;
}

ReachabilityDiagnostic diagnose_proxy_fetch_failure(std::string_view renderer_name, std::string_view renderer_ip,
                                                    std::string_view stream_host, std::string_view self_probe,
                                                    const nlohmann::json* probe_summary,
                                                    const std::vector<AdapterIp>& adapters) {
  if (auto mismatch = diagnose_adapter_mismatch(renderer_ip, stream_host, probe_summary, adapters)) return *mismatch;
  const std::string label = player_label(renderer_name);
  if (self_probe == "ok") {
    return {fmt::format("{} has not started downloading audio yet. Corvane's stream service is healthy on this "
                        "computer — if playback does not resume, try playing the track again.",
                        label),
            "stream_service_unreachable", false};
  }
  if (probe_summary != nullptr && probe_summary->is_array() && !any_probe_ok(*probe_summary)) {
    return {fmt::format("{} could not download audio from this computer — Corvane's local stream service is not "
                        "reachable on any network interface. Restart Corvane and confirm the background audio "
                        "service is running.",
                        label),
            "stream_service_unreachable", false};
  }
  return {fmt::format("{} at {} accepted playback but could not download audio from this computer. Corvane's stream "
                      "service looks healthy and no VPN adapter mismatch was detected. If both devices are on "
                      "Wi\u2011Fi, check that guest network or AP/client isolation is disabled on your router — some "
                      "routers block devices from reaching each other.",
                      label, renderer_ip),
          "ap_isolation_suspected", false};
}

void merge_reachability_network_fields(nlohmann::json& payload, const ReachabilityDiagnostic& diagnostic) {
  payload["network_category_switch_available"] = diagnostic.network_category_switch_available;
}

}  // namespace corvane::network_reachability
