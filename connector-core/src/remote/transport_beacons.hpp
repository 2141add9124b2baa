#pragma once
// The transport beacons: which path (tier) carried a command, a failed command, and a command
// that arrived over the relay. Failures and relay arrivals are capped to one per reason and
// command within a window (300 s for the polled get_transport_info and get_volume, 60 s for
// the rest); each suppressed one writes a suppression beacon instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::local_transport_http {

inline constexpr std::size_t kUnlistedCommandLabelBytes = 64;

// A name of the command list as it is; any other (it came from outside) escaped and cut to
// 64 bytes, so it can neither forge a log line nor fill one.
std::string beacon_command_label(std::string_view command);
// "{reason}:{command}"; every name outside the command list shares one key, so outside
// senders cannot grow the cap map.
std::string beacon_cap_key(std::string_view reason, std::string_view command);
std::chrono::seconds beacon_cap_window(std::string_view command);

class TransportBeaconCap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit TransportBeaconCap(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // True when a capped beacon may be written now (the instant is recorded); false, with the
  // suppression line and beacon written, while an earlier one is inside the window.
  bool should_emit(std::string_view reason, std::string_view command);
  std::size_t key_count() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;  // guards emitted_
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>> emitted_;
};

// The capped beacons count against the cap of the program that writes them
// (`TRANSPORT_BEACON_CAP`, one per program).
void emit_transport_path_used(std::uint8_t tier, std::string_view command);
void emit_transport_command_failed(TransportBeaconCap& cap, std::uint8_t tier, std::string_view command,
                                   std::string_view error);
void emit_relay_last_resort(TransportBeaconCap& cap, std::string_view reason, std::string_view command);

}  // namespace corvane::local_transport_http
