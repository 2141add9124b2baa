#pragma once
// What the volume commands remember between calls: the RAAT circuit breaker and re-probe
// cool-down instants, and the latest requested volume per renderer with the pending task that
// will apply it. The program keeps one, in its transport runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "renderers/raat/raat_volume_road.hpp"
#include "transport/transport_tasks.hpp"

namespace corvane::commands {

// Volume sets within the debounce window collapse to the last one.
struct VolumeCoalescing {
  std::mutex targets_mutex;
  std::map<std::string, std::uint8_t, std::less<>> targets;  // guarded by targets_mutex
  std::mutex pending_mutex;
  std::map<std::string, transport_tasks::TaskHandle, std::less<>> pending;  // guarded by pending_mutex
};

struct VolumeCommandState {
  // The RAAT road's circuit breaker and re-probe cool-down.
  raat::RaatVolumeBreakers raat;
  VolumeCoalescing coalescing;
};

}  // namespace corvane::commands
