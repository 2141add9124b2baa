#pragma once
// Liveness probes of known renderers and the bookkeeping of the unicast rescue: a renderer
// whose probes and rescue failed is held for one keepalive pass before the ordinary removal
// rules apply to it. The probes are blocking and keep nothing between calls; the rescue
// reports are counted by the tally the shared state keeps.

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::keepalive {

inline constexpr std::uint16_t kSoodPort = 9003;

// 0 alive, 1 hold (first consecutive dead report), 2 evict (second or later).
using RescueDecision = std::uint8_t;
inline constexpr RescueDecision kAlive = 0;
inline constexpr RescueDecision kHold = 1;
inline constexpr RescueDecision kEvict = 2;

// Sends `sood_query` (raat::build_sood_query) once to port 9003 of `address` and waits up to
// 3 seconds: true when a datagram of 7 bytes or more came back from that address.
bool sood_confirm(std::string_view address, std::span<const std::uint8_t> sood_query);

inline constexpr std::chrono::seconds kLocationProbeLimit{2};

// GET of the location under `limit`: success for 2xx, 401 and 403 (the device is there even
// when it refuses access). A blank location fails without a request; `stop` ends the wait.
Status probe_upnp_location(const std::string& location, std::chrono::milliseconds limit = kLocationProbeLimit,
                           const std::stop_token& stop = {});

// Whether a probe's error says that the device took the connection and never answered: it
// hangs, where a device that is gone refuses the connection or never completes it.
bool took_the_connection_and_never_answered(std::string_view failure);

// GET of "http://{address}:80/" under 3 seconds: success for any HTTP answer, else the
// client's error (its text says whether the connection was refused, timed out, ...).
Status ping_http(std::string_view address);

// The consecutive dead rescue reports of each renderer. Safe from any thread (both keepalive
// loops report here).
class UnicastRescueTally {
 public:
  // Counts a rescue report for the renderer and answers (decision, consecutive dead count).
  std::pair<RescueDecision, std::uint8_t> apply_unicast_rescue_decision(std::string_view key, std::string_view device,
                                                                        std::string_view address, bool dead);
  void clear_unicast_rescue(std::string_view key);

 private:
  PoisonMutex<std::unordered_map<std::string, std::uint8_t>> dead_reports_;
};

// The tally the shared state keeps for its life.
UnicastRescueTally& rescue_tally_of(const app_state_lock::AppStateLock& state);
// The log line and the "keepalive_unicast_rescue" beacon.
void log_keepalive_unicast_rescue(std::string_view device, std::string_view address, bool dead);

}  // namespace corvane::keepalive
