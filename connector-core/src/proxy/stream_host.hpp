#pragma once
// Which of this computer's addresses goes into a renderer's stream URL: candidates by subnet,
// by route and the primary LAN address, each proved by fetching our own health route.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "proxy/port_state.hpp"

namespace corvane::proxy {

struct StreamHostCandidate {
  std::string address;
  std::string source;  // "same-subnet", "route-probe" or "primary-lan"
};

struct StreamHostProbe {
  std::string address;
  std::string source;
  bool reachable = false;
};

class LanAddress;

// Every candidate is this computer's as `lan_address` sees it.
std::vector<StreamHostCandidate> collect_stream_host_candidates(LanAddress& lan_address, std::string_view renderer_ip);

// Blocks until every probe has run.
Result<std::string> local_ip_for_target(LanAddress& lan_address, const BoundPort& bound, std::string_view renderer_ip);

Result<std::string> pick_validated_stream_host(LanAddress& lan_address, std::string_view renderer_ip,
                                               std::uint16_t port, const std::vector<StreamHostCandidate>& candidates);

Result<std::string> finish_pick_validated_stream_host(LanAddress& lan_address, std::string_view renderer_ip,
                                                      std::uint16_t port, const std::vector<StreamHostProbe>& probes,
                                                      const nlohmann::json& rows, bool loopback_ok);

// GET /health through that address: true on an answer beginning "HTTP/1.1 200".
bool self_probe_proxy_sync(std::string_view host, std::uint16_t port);

std::string probe_summary(const std::vector<StreamHostProbe>& probes);

}  // namespace corvane::proxy
