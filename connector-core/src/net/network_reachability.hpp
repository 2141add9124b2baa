#pragma once
// Why a network renderer never fetched the stream it accepted: a stream address on a VPN or
// virtual adapter, an address on another subnet than the renderer, router client isolation, or
// a stream service that answers on no address. One guidance sentence for the user and a
// machine-readable failure step.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::network_reachability {

// One IPv4 address of this computer.
struct AdapterIp {
  std::string ip;
  std::string name;  // the interface holding it
  bool excluded = false;  // a VPN or virtual adapter
};

struct ReachabilityDiagnostic {
  std::string guidance;
  // "vpn_adapter_mismatch", "ap_isolation_suspected" or "stream_service_unreachable".
  std::string failure_step;
  bool network_category_switch_available = false;
};

// Every IPv4 address of every interface in listing order, without loopback, 0.0.0.0,
// link-local and repeats; empty when the interfaces cannot be listed.
std::vector<AdapterIp> list_adapter_ips();

// The probe summary is the fetch report's list of {"ip", "source", "self_probe"} objects.
std::optional<ReachabilityDiagnostic> diagnose_adapter_mismatch(std::string_view renderer_ip,
                                                                std::string_view stream_host,
                                                                const nlohmann::json* probe_summary,
                                                                const std::vector<AdapterIp>& adapters);

// First match wins: an adapter mismatch, a healthy self-probe, then isolation or an
// unreachable service by the summary.
ReachabilityDiagnostic diagnose_proxy_fetch_failure(std::string_view renderer_name, std::string_view renderer_ip,
                                                    std::string_view stream_host, std::string_view self_probe,
                                                    const nlohmann::json* probe_summary,
                                                    const std::vector<AdapterIp>& adapters);

// Adds "network_category_switch_available" to the payload.
void merge_reachability_network_fields(nlohmann::json& payload, const ReachabilityDiagnostic& diagnostic);

}  // namespace corvane::network_reachability
