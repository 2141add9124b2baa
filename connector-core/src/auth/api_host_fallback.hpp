#pragma once
// Whether this program moved its sign-in and log-upload requests to the alternate API host,
// and whether it reported the filter that made it. Neither is cleared within the program; any
// thread. Held by the program's sign-in state.

#include <atomic>

namespace corvane::api_hostname {

struct HostFallback {
  std::atomic<bool> latched{false};
  std::atomic<bool> beaconed{false};
};

}  // namespace corvane::api_hostname
