#pragma once
// The switch to the alternate API host. Some ISP and security-suite filters reset the TLS
// handshake to the primary API host name while the rest of the service stays reachable. A
// request that meets such a reset probes the alternate web domain, latches the alternate API
// host for the rest of the program, retries there once and reports the filter once.

#include <string>
#include <string_view>

#include "auth/api_host_fallback.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::api_hostname {

// Shown to the user (the log, the beacon, the page's banner).
inline constexpr std::string_view kIspFilterUserMessage =
    "A security filter on your internet connection is blocking Corvane's cloud address. This is usually an ISP or "
    "security-suite filter (Spectrum Security Shield, Xfinity xFi Advanced Security, or T-Mobile Browsing "
    "Protection) \u2014 not Corvane being down. Pause that filter or try a phone hotspot.";

// Host names (with a port when the origin has one), from the backend origin settings.
std::string primary_api_host();
std::string alternate_api_host();
std::string alternate_web_host();

// Whether the error text reads as a handshake reset (letters compared lower-cased); a text
// that says "connection refused" never does.
bool is_tls_handshake_reset(std::string_view error_text);
// A handshake reset while the alternate domain answered the probe.
bool is_hostname_filter_signature(std::string_view error_text, bool probe_answered);

bool fallback_latched(const HostFallback& fallback);
// Both return the latch's previous value.
bool latch_fallback(HostFallback& fallback);
bool record_filter_and_latch(HostFallback& fallback, std::string_view error_text);
// Logs and writes the "isp_hostname_filter" beacon, once per program.
void beacon_hostname_filter(HostFallback& fallback, std::string_view error_text);

// The first occurrence of the primary API host name replaced by the alternate one.
std::string rewrite_to_fallback(std::string_view url);
// The URL for a first attempt: rewritten once the latch is set, else unchanged.
std::string url_for_auth_or_log_upload(const HostFallback& fallback, std::string_view url);

// Sends `primary`; any response is returned as it is. A handshake reset while not latched
// probes, latches, and returns what sending `alternate` once gives. Blocking.
Result<HttpResponse> send_with_isp_fallback(HostFallback& fallback, HttpRequest primary, HttpRequest alternate,
                                           const HttpClient& client);

}  // namespace corvane::api_hostname
