#pragma once
// What the kernel's neighbour (ARP) table says of the hosts of a local subnet: a host it has
// asked for and that never answered is not on the link, so nothing sent to it can be answered.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::neighbour_table {

// The IPv4 addresses the table holds without a link-layer address (still being resolved, or
// resolution failed), from the text of /proc/net/arp.
std::unordered_set<std::string> unresolved_addresses_in(std::string_view arp_table);

// The hosts the table lately had no address for. The kernel drops a host that never answered
// within seconds to a quarter of a minute of asking, while the sweeps that follow the one that
// asked (later in a discovery cycle, or on a loop of their own) come up to half a minute
// later: this keeps for them what the table said, until the table finds the host or the
// memory is older than kMemory. Bounded by the table. Safe from any thread.
class AbsentHosts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMemory{30};

  // From the calling thread's table (nothing new when it cannot be read).
  std::unordered_set<std::string> read(Clock::time_point now = Clock::now());
  // From a table's text.
  std::unordered_set<std::string> read_from(std::string_view arp_table, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> last_absent_;  // guarded by mutex_
};

// The memory the shared state keeps for its life.
AbsentHosts& absent_hosts_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::neighbour_table
