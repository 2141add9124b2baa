#pragma once
// Cloud device-match guidance and its per-device cache.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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

// What a process learnt from the backend: the answers, and the addresses whose last query
// failed on the way with the time they may be asked again.
struct IntelligenceRecords {
  PoisonMutex<IntelligenceCacheMap> answers;
  std::mutex retry_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at;  // guarded by retry_mutex
};
using IntelligenceCache = std::shared_ptr<IntelligenceRecords>;

// A new, empty cache; copies of the handle share the one set of records.
IntelligenceCache new_intelligence_cache();

}  // namespace corvane::intelligence
