#include "state/device_guidance.hpp"

namespace corvane::intelligence {

IntelligenceCache new_intelligence_cache() {
  return std::make_shared<IntelligenceRecords>();
}

}  // namespace corvane::intelligence
