#include "proxy/stream_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/proxy_log.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "proxy/request.hpp"

namespace corvane::proxy {
namespace {

constexpr int kProbeTimeoutMs = 3000;

bool is_usable(Ipv4 address) {
  return address != 0 && (address >> 24) != 127 && (address >> 16) != ((169u << 8) | 254u);
}

std::string target_label(std::string_view renderer_ip) {
  const std::string_view trimmed = ascii::trim(renderer_ip);
  return trimmed.empty() ? std::string("local-probe") : std::string(trimmed);
}

std::optional<Ipv4> route_probe(Ipv4 renderer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(renderer);
  std::optional<Ipv4> local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) == 0) local = ntohl(name.sin_addr.s_addr);
  }
  ::close(fd);
  return local;
}

std::optional<std::string> interface_holding(std::string_view address_text) {
  const auto address = parse_ipv4(address_text);
  if (!address) return std::nullopt;
  for (const auto& entry : system_network_view().list_ipv4()) {
    if (entry.address == *address) return entry.interface_name;
  }
  return std::nullopt;
}

nlohmann::json stream_port_unreachable_payload(std::string_view renderer_ip, std::uint16_t port,
                                                const std::string& primary_lan, const nlohmann::json& rows) {
  const auto interface_name = interface_holding(primary_lan);
  const nlohmann::json name = interface_name ? nlohmann::json(*interface_name) : nlohmann::json();
  return {{"candidates", rows},
          {"firewall_rule_state", {{"platform_managed", true}}},
          {"interface", name},
          {"loopback_ok", false},
          {"network_category", "Unknown"},
          {"network_category_switch_available", false},
          {"network_interface", name},
          {"port", port},
          {"primary_lan", primary_lan},
          {"renderer_ip", std::string(ascii::trim(renderer_ip))}};
}

nlohmann::json probe_row(std::string_view address, std::string_view source, bool reachable) {
  return {{"ip", address}, {"source", source}, {"self_probe", reachable ? "ok" : "fail"}};
}

}  // namespace

std::vector<StreamHostCandidate> collect_stream_host_candidates(LanAddress& lan_address, std::string_view renderer_ip) {
  std::vector<StreamHostCandidate> candidates;
  std::set<Ipv4> added;
  const auto add = [&](Ipv4 address, std::string_view source) {
    if (!is_usable(address) || !added.insert(address).second) return;
    candidates.push_back({ipv4_text(address), std::string(source)});
  };
  const auto renderer = parse_ipv4(ascii::trim(renderer_ip));
  const bool is_valid = renderer && is_usable(*renderer);
  for (const auto& [address, prefix] : lan_address.lan_ipv4_with_prefix()) {
    if (!is_valid) {
      add(address, "same-subnet");
      continue;
    }
    const int bits = std::min<int>(prefix, 32);
    const Ipv4 mask = bits == 0 ? 0 : ~Ipv4{0} << (32 - bits);
    if (prefix == 0 || (address & mask) == (*renderer & mask)) add(address, "same-subnet");
  }
  if (is_valid) {
    if (const auto local = route_probe(*renderer)) add(*local, "route-probe");
  }
  if (const auto primary = parse_ipv4(ascii::trim(lan_address.primary()))) add(*primary, "primary-lan");
  return candidates;
}

bool self_probe_proxy_sync(std::string_view host, std::uint16_t port) {
  if (host.empty() || port == 0) return false;
  const auto address = parse_ipv4(host);
  if (!address) {
    log_line(LogLevel::info, fmt::format("[Proxy] sync self-probe bad address {}:{} — invalid socket address syntax",
                                         host, port));
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(*address);
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    result = ::poll(&waiting, 1, kProbeTimeoutMs) == 1 ? 0 : -1;
    int socket_error = result == 0 ? 0 : ETIMEDOUT;
    socklen_t length = sizeof socket_error;
    if (result == 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socket_error, &length);
    if (socket_error != 0) {
      errno = socket_error;
      result = -1;
    }
  }
  if (result != 0) {
    log_line(LogLevel::info, fmt::format("[Proxy] sync self-probe http://{}:{}/health connect failed: {}", host, port,
                                         std::strerror(errno)));
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval limit{kProbeTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string request = fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", host);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    log_line(LogLevel::info, fmt::format("[Proxy] sync self-probe http://{}:{}/health write failed", host, port));
    ::close(fd);
    return false;
  }
  char answer[256];
  const ssize_t count = ::recv(fd, answer, sizeof answer, 0);
  ::close(fd);
  const bool reachable = count >= 12 && std::string_view(answer, 12) == "HTTP/1.1 200";
  log_line(LogLevel::info,
           fmt::format("[Proxy] sync self-probe http://{}:{}/health → {}", host, port, reachable ? "ok" : "fail"));
  return reachable;
}

std::string probe_summary(const std::vector<StreamHostProbe>& probes) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& probe : probes) rows.push_back(probe_row(probe.address, probe.source, probe.reachable));
  return rows.dump();
}

Result<std::string> local_ip_for_target(LanAddress& lan_address, const BoundPort& bound, std::string_view renderer_ip) {
  return pick_validated_stream_host(lan_address, renderer_ip, bound.get(),
                                    collect_stream_host_candidates(lan_address, renderer_ip));
}

Result<std::string> pick_validated_stream_host(LanAddress& lan_address, std::string_view renderer_ip,
                                               std::uint16_t port, const std::vector<StreamHostCandidate>& candidates) {
  const std::string label = target_label(renderer_ip);
  if (port == 0) {
    for (const auto& candidate : candidates) {
      if (candidate.source == "same-subnet") {
        log_line(LogLevel::info, fmt::format("[Proxy] chose {} for {} (same-subnet, proxy not bound — no self-probe)",
                                             candidate.address, label));
        return candidate.address;
      }
    }
    if (const auto primary = parse_ipv4(ascii::trim(lan_address.primary())); primary && is_usable(*primary)) {
      log_line(LogLevel::info, fmt::format("[Proxy] chose {} for {} (primary-LAN, proxy not bound — no self-probe)",
                                           ipv4_text(*primary), label));
      return ipv4_text(*primary);
    }
    if (!candidates.empty()) {
      log_line(LogLevel::info, fmt::format("[Proxy] chose {} for {} (first candidate, proxy not bound — no self-probe)",
                                           candidates.front().address, label));
      return candidates.front().address;
    }
    return fail(fmt::format("No LAN IPv4 available for {} — cannot build reachable proxy URL", label));
  }
  std::vector<StreamHostProbe> probes;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& candidate : candidates) {
    const bool reachable = self_probe_proxy_sync(candidate.address, port);
    probes.push_back({candidate.address, candidate.source, reachable});
    rows.push_back(probe_row(candidate.address, candidate.source, reachable));
  }
  bool loopback_ok = self_probe_proxy_sync("127.0.0.1", port);
  if (!loopback_ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    loopback_ok = self_probe_proxy_sync("127.0.0.1", port);
  }
  rows.push_back(probe_row("127.0.0.1", "loopback", loopback_ok));
  return finish_pick_validated_stream_host(lan_address, renderer_ip, port, probes, rows, loopback_ok);
}

Result<std::string> finish_pick_validated_stream_host(LanAddress& lan_address, std::string_view renderer_ip,
                                                      std::uint16_t port, const std::vector<StreamHostProbe>& probes,
                                                      const nlohmann::json& rows, bool loopback_ok) {
  const std::string label = target_label(renderer_ip);
  const std::string primary = lan_address.primary();
  const bool any_reachable = std::any_of(probes.begin(), probes.end(), [](const auto& p) { return p.reachable; });
  if (!(any_reachable && loopback_ok)) {
    auto payload = stream_port_unreachable_payload(renderer_ip, port, lan_address.primary(), rows);
    payload["loopback_ok"] = loopback_ok;
    payload["pre_play_block"] = false;
    log_line(LogLevel::warn, fmt::format("[Proxy] pre_play_stream_probe_degraded {}", payload.dump()));
    write_beacon("warn", "pre_play_stream_probe_degraded",
                 "self-probe degraded before play_uri; not blocking (renderer fetch is verdict)", payload);
  }
  if (loopback_ok && !probes.empty() && !any_reachable) {
    auto payload = stream_port_unreachable_payload(renderer_ip, port, lan_address.primary(), rows);
    payload["loopback_ok"] = true;
    log_line(LogLevel::warn, fmt::format("[Proxy] stream_host_hairpin_degraded {}", payload.dump()));
    write_beacon("warn", "stream_host_hairpin_degraded", "LAN hairpin self-probe failed; loopback liveness ok",
                 payload);
  }
  std::string chosen;
  std::string reason;
  if (any_reachable) {
    const auto first_reachable = [&](auto predicate) -> const StreamHostProbe* {
      for (const auto& probe : probes) {
        if (probe.reachable && predicate(probe)) return &probe;
      }
      return nullptr;
    };
    const StreamHostProbe* pick = first_reachable([](const auto& p) { return p.source == "same-subnet"; });
    if (!pick) pick = first_reachable([](const auto& p) { return p.source == "route-probe"; });
    if (!pick) pick = first_reachable([](const auto& p) { return p.source == "primary-lan"; });
    if (!pick) pick = first_reachable([&](const auto& p) { return p.address == primary; });
    if (!pick) pick = first_reachable([](const auto&) { return true; });
    chosen = pick->address;
    reason = fmt::format("self-probe validated for {}", label);
  } else if (!primary.empty()) {
    chosen = primary;
    reason = fmt::format("firewall repair fallback primary for {}", label);
  } else if (!probes.empty()) {
    chosen = probes.front().address;
    reason = fmt::format("{} fallback for {}", probes.front().source, label);
  } else {
    return fail(fmt::format("No LAN IPv4 available for {} — cannot build reachable proxy URL", label));
  }
  if (any_reachable && log_enabled(LogLevel::info)) {
    std::vector<std::string> skipped;
    for (const auto& probe : probes) {
      if (!probe.reachable && probe.address != chosen) skipped.push_back(probe.address);
    }
    if (!skipped.empty()) {
      log_line(LogLevel::info,
               fmt::format("[Proxy] chose {} ({}); skipped failed self-probe [{}] because another candidate passed probes={}",
                           chosen, reason, fmt::join(skipped, ","), probe_summary(probes)));
    } else {
      log_line(LogLevel::info, fmt::format("[Proxy] chose {} ({}) probes={}", chosen, reason, probe_summary(probes)));
    }
  }
  log_line(LogLevel::info, fmt::format("[Proxy] chose {} for {} ({}) candidates={}", chosen, label, reason, rows.dump()));
  return chosen;
}

}  // namespace corvane::proxy
