#pragma once
// A stream URL whose token fails on a fallback port was most likely signed by the process
// on the canonical port: send it back there.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::proxy {
class LanAddress;
}

namespace corvane::proxy::proxy_hmac_port_redirect {

// Nothing when this listener is on the canonical port (or not bound). A LAN client is sent to
// `lan_address`'s primary address.
std::optional<std::string> build_canonical_stream_redirect(LanAddress& lan_address, std::uint16_t bound_port,
                                                           std::string_view client_ip, std::string_view request_target);

// The (session id prefix, client) pairs a listener has already reported; safe from any thread.
class HmacMismatchReports {
 public:
  // True the first time the pair is seen.
  bool first_report(std::string_view session_id_prefix, std::string_view client_ip);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> reported_;  // guarded by mutex_
};

// One warn line and beacon per (session id prefix, client) pair not yet in `reported`.
void log_hmac_port_mismatch_once(HmacMismatchReports& reported, std::string_view session_id_prefix,
                                 std::string_view client_ip, std::uint16_t bound_port, std::string_view redirect_to);

}  // namespace corvane::proxy::proxy_hmac_port_redirect
