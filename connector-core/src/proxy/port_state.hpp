#pragma once
// Facts about the proxy: a program's bound port, and the process's key of stream tokens and
// tunnel-URL holder that the routes read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"

namespace corvane::proxy {

inline constexpr std::uint16_t kCanonicalPort = 8888;
inline constexpr std::uint16_t kLastPort = 8900;

// The current public tunnel URL, filled by the tunnel code; empty while no tunnel is up.
using TunnelUrlHolder = PoisonMutex<std::optional<std::string>>;

// The port a program's proxy listener bound: 0 until one is bound. Each program's proxy runtime
// holds one, set when a listener binds and never reset afterwards.
class BoundPort {
 public:
  std::uint16_t get() const { return port_.load(std::memory_order_acquire); }
  void set(std::uint16_t port) { port_.store(port, std::memory_order_release); }

 private:
  std::atomic<std::uint16_t> port_{0};
};

// The key of stream tokens. The first value stored stays for the life of the process.
void set_proxy_secret(std::vector<std::uint8_t> secret);
// Empty until set.
const std::vector<std::uint8_t>& proxy_secret();

// First value wins.
void set_tunnel_url_ref(std::shared_ptr<TunnelUrlHolder> holder);
std::shared_ptr<TunnelUrlHolder> tunnel_url_ref();
// The holder's text, or nothing when no holder is set or it is empty.
std::optional<std::string> current_tunnel_url();

// The base of a tunnel URL: trimmed, cut before any "/stream/", trailing slashes removed.
std::string normalize_tunnel_base(std::string_view tunnel_url);

// The port to write into a URL: `bound`, else the caller's copy of `proxy_port`.
std::uint16_t proxy_port_for_urls(const BoundPort& bound, std::uint16_t state_port);
// The port to use for playback: `bound`, else the caller's copy.
std::uint16_t effective_proxy_port(const BoundPort& bound, std::uint16_t state_port);

// Whether a program's proxy has beaconed a port mismatch: it does once a program.
struct PortMismatchBeacon {
  std::atomic<bool> sent{false};
};

// Warns of every mismatch of two known ports; the first one through `once` is also beaconed.
void beacon_proxy_port_advertised_mismatch(PortMismatchBeacon& once, std::uint16_t advertised, std::uint16_t bound,
                                           std::string_view context);

void log_proxy_startup_bound(std::uint16_t port);
void log_proxy_startup_not_bound(std::string_view reason);

}  // namespace corvane::proxy
