#include "local_library/quiet_open.hpp"

#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"

namespace corvane::local_library::quiet_open {

std::atomic<std::uint8_t> QUIET_OPEN_STATE{kNotRun};

void finish_quiet_open_unchanged() {
  QUIET_OPEN_STATE.store(kSettledUnchanged);
  diagnostic_log::log("info", "library", "quiet_open_settled", nlohmann::json{{"unchanged", true}});
}

void finish_quiet_open_after_work() {
  QUIET_OPEN_STATE.store(kSettledAfterWork);
  diagnostic_log::log("info", "library", "quiet_open_settled", nlohmann::json{{"unchanged", false}});
}

}  // namespace corvane::local_library::quiet_open
