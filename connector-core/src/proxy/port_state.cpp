#include "proxy/port_state.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/ascii.hpp"
#include "logging/proxy_log.hpp"

namespace corvane::proxy {
namespace {

struct OnceSet {
  std::mutex mutex;
  std::atomic<bool> secret_set{false};
  std::vector<std::uint8_t> secret;
  std::shared_ptr<TunnelUrlHolder> tunnel;
};

OnceSet& once_set() {
  static OnceSet state;
  return state;
}

void warn_stale(std::uint16_t state_port, std::uint16_t bound) {
  if (state_port != 0 && state_port != bound) {
    log_line(LogLevel::warn, fmt::format("[Proxy] AppState proxy_port {} stale — using live bound port {}",
                                         state_port, bound));
  }
}

}  // namespace

void set_proxy_secret(std::vector<std::uint8_t> secret) {
  auto& state = once_set();
  std::lock_guard lock(state.mutex);
  if (state.secret_set.load(std::memory_order_relaxed)) return;
  state.secret = std::move(secret);
  state.secret_set.store(true, std::memory_order_release);
}

const std::vector<std::uint8_t>& proxy_secret() {
  auto& state = once_set();
  static const std::vector<std::uint8_t> empty;
  // Read without a lock once set: the value never changes afterwards.
  return state.secret_set.load(std::memory_order_acquire) ? state.secret : empty;
}

void set_tunnel_url_ref(std::shared_ptr<TunnelUrlHolder> holder) {
  auto& state = once_set();
  std::lock_guard lock(state.mutex);
  if (!state.tunnel) state.tunnel = std::move(holder);
}

std::shared_ptr<TunnelUrlHolder> tunnel_url_ref() {
  auto& state = once_set();
  std::lock_guard lock(state.mutex);
  return state.tunnel;
}

std::optional<std::string> current_tunnel_url() {
  auto holder = tunnel_url_ref();
  if (!holder) return std::nullopt;
  auto guard = holder->lock();
  if (!guard->has_value() || (*guard)->empty()) return std::nullopt;
  return **guard;
}

std::string normalize_tunnel_base(std::string_view tunnel_url) {
  std::string_view base = ascii::trim(tunnel_url);
  if (const auto stream_at = base.find("/stream/"); stream_at != std::string_view::npos) base = base.substr(0, stream_at);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::uint16_t proxy_port_for_urls(const BoundPort& bound_port, std::uint16_t state_port) {
  const std::uint16_t bound = bound_port.get();
  std::uint16_t chosen = state_port;
  if (bound != 0) {
    warn_stale(state_port, bound);
    chosen = bound;
  }
  if (chosen == 0) {
    log_line(LogLevel::warn, "[Proxy] building URL but proxy is not bound yet");
    return 0;
  }
  log_line(LogLevel::info, fmt::format("[Proxy] building URL with proxy port {}", chosen));
  return chosen;
}

std::uint16_t effective_proxy_port(const BoundPort& bound_port, std::uint16_t state_port) {
  const std::uint16_t bound = bound_port.get();
  if (bound == 0) return state_port;
  warn_stale(state_port, bound);
  return bound;
}

void beacon_proxy_port_advertised_mismatch(PortMismatchBeacon& once, std::uint16_t advertised, std::uint16_t bound,
                                           std::string_view context) {
  if (advertised == bound || advertised == 0 || bound == 0) return;
  log_line(LogLevel::warn,
           fmt::format("[Proxy] proxy_port_advertised_mismatch advertised={} bound={} context={}",
                       advertised, bound, context));
  if (once.sent.exchange(true)) return;
  write_beacon("warn", "network", "proxy_port_advertised_mismatch",
               {{"advertised_proxy_port", advertised},
                {"bound_proxy_port", bound},
                {"context", context},
                {"ctx", nlohmann::json::object()}});
}

void log_proxy_startup_bound(std::uint16_t port) {
  const auto pid = static_cast<long>(::getpid());
  log_line(LogLevel::info, fmt::format("[Proxy] startup: pid={} bound_port={} listening=true", pid, port));
  write_beacon("info", "Proxy", "proxy listener started",
               {{"bound_port", port}, {"listening", true}, {"pid", pid}});
}

void log_proxy_startup_not_bound(std::string_view reason) {
  const auto pid = static_cast<long>(::getpid());
  log_line(LogLevel::error, fmt::format("[Proxy] startup: pid={} did not bind — {}", pid, reason));
  write_beacon("error", "Proxy", "proxy listener not started",
               {{"listening", false}, {"pid", pid}, {"reason", reason}});
}

}  // namespace corvane::proxy
