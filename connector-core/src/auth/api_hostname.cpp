#include "auth/api_hostname.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"

namespace corvane::api_hostname {
namespace {

constexpr std::string_view kHostnameTarget = "corvane_connector_core::api_hostname";

constexpr std::array<std::string_view, 13> kResetSignatures = {
    "connection reset", "connectionreset", "reset by peer",          "os error 54",       "os error 104",
    "os error 10054",   "wsaeconnreset",   "unexpected eof",         "unexpected end of file",
    "connection closed", "tls handshake",  "handshake failure",      "handshake hung"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string primary_api_host() { return std::string(backend_origin::host_of_origin(backend_origin::api_origin())); }

std::string alternate_api_host() {
  return std::string(backend_origin::host_of_origin(backend_origin::alternate_api_origin()));
}

std::string alternate_web_host() {
  return std::string(backend_origin::host_of_origin(backend_origin::alternate_web_origin()));
}

bool is_tls_handshake_reset(std::string_view error_text) {
  const std::string text = ascii::lower(error_text);
  if (contains(text, "connection refused")) return false;
  for (const auto signature : kResetSignatures) {
    if (contains(text, signature)) return true;
  }
  return contains(text, "timed out") &&
         (contains(text, "tls") || contains(text, "handshake") || contains(text, "connect"));
}

bool is_hostname_filter_signature(std::string_view error_text, bool probe_answered) {
  return probe_answered && is_tls_handshake_reset(error_text);
}

bool fallback_latched(const HostFallback& fallback) { return fallback.latched.load(); }

bool latch_fallback(HostFallback& fallback) { return fallback.latched.exchange(true); }

bool record_filter_and_latch(HostFallback& fallback, std::string_view error_text) {
  beacon_hostname_filter(fallback, error_text);
  return latch_fallback(fallback);
}

void beacon_hostname_filter(HostFallback& fallback, std::string_view error_text) {
  if (fallback.beaconed.exchange(true)) return;
  const std::string host = primary_api_host();
  CORVANE_LOG_WARN(kHostnameTarget, "[ApiHostname] hostname filter on {} \u2014 {} (api_err={})", host,
                   kIspFilterUserMessage, error_text);
  diagnostic_log::log("warn", "cloud", "isp_hostname_filter",
                      nlohmann::json{{"api_err", error_text},
                                     {"contrast", alternate_web_host()},
                                     {"fallback", alternate_api_host()},
                                     {"host", host},
                                     {"user_message", kIspFilterUserMessage}});
}

std::string rewrite_to_fallback(std::string_view url) {
  std::string rewritten(url);
  const std::string primary = primary_api_host();
  const auto at = rewritten.find(primary);
  if (!primary.empty() && at != std::string::npos) rewritten.replace(at, primary.size(), alternate_api_host());
  return rewritten;
}

std::string url_for_auth_or_log_upload(const HostFallback& fallback, std::string_view url) {
  if (fallback_latched(fallback) && contains(url, primary_api_host())) return rewrite_to_fallback(url);
  return std::string(url);
}

Result<HttpResponse> send_with_isp_fallback(HostFallback& fallback, HttpRequest primary, HttpRequest alternate,
                                           const HttpClient& client) {
  HttpRequest probe;
  probe.url = backend_origin::alternate_web_origin() + "/";
  probe.connect_timeout = primary.connect_timeout;
  probe.total_timeout = primary.total_timeout;
  probe.cancellation = primary.cancellation;
  auto answer = client.send(std::move(primary));
  if (answer) return answer;
  const std::string error_text = answer.error().message;
  if (fallback_latched(fallback) || !is_tls_handshake_reset(error_text)) return answer;
  const auto probed = client.send(std::move(probe));
  const bool probe_answered = probed && probed->status < 500;
  if (is_hostname_filter_signature(error_text, probe_answered)) {
    record_filter_and_latch(fallback, error_text);
  } else {
    latch_fallback(fallback);
  }
  CORVANE_LOG_WARN(kHostnameTarget, "[ApiHostname] {} \u2014 retrying on {}", kIspFilterUserMessage,
                   alternate_api_host());
  return client.send(std::move(alternate));
}

}  // namespace corvane::api_hostname
