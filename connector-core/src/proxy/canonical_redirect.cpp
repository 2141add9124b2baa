#include "proxy/canonical_redirect.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log_sanitizer.hpp"
#include "logging/proxy_log.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "proxy/request.hpp"

namespace corvane::proxy::proxy_hmac_port_redirect {

std::optional<std::string> build_canonical_stream_redirect(LanAddress& lan_address, std::uint16_t bound_port,
                                                           std::string_view client_ip,
                                                           std::string_view request_target) {
  if (bound_port == kCanonicalPort || bound_port == 0) return std::nullopt;
  const bool is_loopback_client = client_ip.empty() || client_ip == "::1" || client_ip.starts_with("127.");
  const std::string host = is_loopback_client ? std::string("127.0.0.1") : lan_address.primary();
  return fmt::format("http://{}:{}{}", host, kCanonicalPort, request_target);
}

bool HmacMismatchReports::first_report(std::string_view session_id_prefix, std::string_view client_ip) {
  std::lock_guard lock(mutex_);
  return reported_.insert(fmt::format("{}::{}", session_id_prefix, client_ip)).second;
}

void log_hmac_port_mismatch_once(HmacMismatchReports& reported, std::string_view session_id_prefix,
                                 std::string_view client_ip, std::uint16_t bound_port, std::string_view redirect_to) {
  if (!reported.first_report(session_id_prefix, client_ip)) return;
  // The location carries the stream token: only its redacted form is written anywhere.
  const std::string redacted = log_sanitizer::redact_stream_url(redirect_to);
  log_line(LogLevel::warn,
           fmt::format("[Proxy] hmac_port_mismatch session_id_prefix={} client_ip={} bound_port={} redirect_to={}",
                       session_id_prefix, client_ip, bound_port, redacted));
  write_beacon("warn", "Proxy", "hmac_port_mismatch",
               {{"bound_port", bound_port},
                {"canonical_port", kCanonicalPort},
                {"client_ip", client_ip},
                {"event", "hmac_port_mismatch"},
                {"redirect_to", redacted},
                {"session_id_prefix", session_id_prefix}});
}

}  // namespace corvane::proxy::proxy_hmac_port_redirect
