#include "local_library/scan_orchestration/scan_storage_stall_json.hpp"

#include <nlohmann/json.hpp>

namespace corvane::local_library::scan_storage_stall {

nlohmann::json to_json(const SourceSessionBackoff& backoff) {
  return {{"source_id", backoff.source_id},
          {"stall_count", backoff.stall_count},
          {"message", backoff.message ? nlohmann::json(*backoff.message) : nlohmann::json(nullptr)},
          {"backoff_remaining_secs", backoff.backoff_remaining_secs}};
}

nlohmann::json active_session_backoffs_json(SessionStalls& stalls) {
  nlohmann::json list = nlohmann::json::array();
  for (const SourceSessionBackoff& backoff : active_session_backoffs(stalls)) list.push_back(to_json(backoff));
  return list;
}

}  // namespace corvane::local_library::scan_storage_stall
