#pragma once
// The web view polls renderers for their volume and transport state. A poll that failed puts
// that kind of poll of that renderer into a back-off that grows with repeated failures and is
// bounded; a success or the renderer's rediscovery lifts it. Each failure is reported once per
// run, as a warning line and a beacon. Also which renderers can be polled for their volume at
// all, and which are the computer's own outputs.
//
// The back-offs and the reported failures are the program's: its transport runtime holds the
// one gate (`TransportRuntime::poll_gate`).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "model/device_profile.hpp"

namespace corvane::transport_poll_gate {

inline constexpr std::chrono::seconds kFirstBackoff{10};
inline constexpr std::chrono::seconds kMaxBackoff{120};

// The key: "{command}:{renderer id}".
std::string key_of(std::string_view command, std::string_view renderer_id);

struct VolumePollFacts;

// Safe from any thread.
class PollGate {
 public:
  bool backed_off(std::string_view command, std::string_view renderer_id);
  // Starts or lengthens the key's back-off: 10 s after the first failure, doubling per failure
  // in a row, at most 120 s.
  void mark_backoff(std::string_view command, std::string_view renderer_id);
  // A poll that worked: the key's back-off and failure count end.
  void clear_backoff(std::string_view command, std::string_view renderer_id);
  // A renderer (re)discovered: every back-off of its polls ends.
  void clear_renderer(std::string_view renderer_id);
  // The warning line and the "transport_command_failed" beacon, once per key and run.
  void emit_poll_failed_once(std::string_view command, std::string_view renderer_id, std::string_view error);
  // Backed off, or no road.
  bool should_skip_volume(const VolumePollFacts& renderer);

 private:
  struct Backoff {
    std::chrono::steady_clock::time_point until;
    std::uint32_t failures = 0;
  };
  std::mutex backoff_mutex_;
  std::map<std::string, Backoff, std::less<>> backoffs_;  // guarded by backoff_mutex_
  std::mutex beaconed_mutex_;
  std::set<std::string, std::less<>> beaconed_;  // guarded by beaconed_mutex_
};

struct VolumePollFacts {
  std::string id;
  std::string transport_type;
  std::string volume_url;
  std::optional<std::uint16_t> raat_port;
  // The record's device profile: Lyngdorf players have no volume road, KEF W2 speakers their own.
  device_profile::DeviceProfile profile;
  // A KEF W2 speaker whose native road has failed too often to be a volume road.
  bool kef_native_fallback_active = false;
};

// Whether the renderer offers any road by which its volume could be read.
bool has_volume_road(const VolumePollFacts& renderer);
bool is_local_native_renderer(std::string_view renderer_id, std::string_view transport_type);

// Tests: the monotonic clock the back-offs read.
void set_clock_for_tests(std::chrono::steady_clock::time_point (*now)());

}  // namespace corvane::transport_poll_gate
