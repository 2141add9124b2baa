#pragma once
// The mDNS browser task: browses "_raop._tcp.local." for the life of the process with a
// querier of our own and adds the addresses of resolved receivers to the state's
// cross-subnet set, which the SOOD scan queries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <memory>
#include <string>

namespace corvane::runtime {
class Runtime;
}
namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::mdns_browser {

inline constexpr std::string_view kRaopServiceType = "_raop._tcp.local.";
// The cross-subnet set holds at most this many addresses; later ones are not added.
inline constexpr std::size_t kMaxCrossSubnetAddresses = 64;

struct BrowserTiming {
  // Queries repeat after 1 s, doubling up to this interval.
  std::chrono::milliseconds max_query_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds receive_error_pause{std::chrono::seconds(10)};
  // The port queries go to and answers come from; 5353 but in tests.
  std::uint16_t port = 5353;
};

// Whether an address a receiver claims may be queried later: private or link-local only.
bool is_acceptable_receiver_address(std::string_view address);

void start_browser(const std::shared_ptr<runtime::Runtime>& runtime,
                   const std::shared_ptr<app_state_lock::AppStateLock>& state, BrowserTiming timing = {});

}  // namespace corvane::mdns_browser
