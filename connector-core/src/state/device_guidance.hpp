#pragma once
// Cloud device-match guidance and its per-device cache.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/poison_mutex.hpp"

namespace corvane::intelligence {

// The backend's guidance for one device.
struct IntelligenceGuidance {
  std::optional<std::string> match_kind;
  std::optional<std::string> suggested_transport;
  std::optional<std::string> suggested_discovery;
  std::optional<bool> proxy_likely;
  std::optional<bool> stop_for_pause_likely;

  bool operator==(const IntelligenceGuidance&) const = default;
};

// Keyed by the renderer's ip text; an entry without guidance is a remembered negative answer.
using IntelligenceCacheMap = std::unordered_map<std::string, std::optional<IntelligenceGuidance>>;
using IntelligenceCache = std::shared_ptr<PoisonMutex<IntelligenceCacheMap>>;

// A new, empty cache; copies of the handle share the one map.
IntelligenceCache new_intelligence_cache();

}  // namespace corvane::intelligence
