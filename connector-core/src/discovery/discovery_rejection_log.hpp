#pragma once
// Devices that answer discovery but cannot be renderers, counted per discovery cycle by a
// short reason code. One summary line and one beacon per cycle, and only when a rejected
// device is new in this run: logging every rejection every cycle would flood the log. The
// run's reported devices are kept by the shared state.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::discovery_rejection_log {

// The face keys already reported in this program's run. Safe from any thread.
using ReportedFaces = PoisonMutex<std::set<std::string, std::less<>>>;

// The set the shared state keeps for its life.
ReportedFaces& reported_faces_of(const app_state_lock::AppStateLock& state);

// One discovery cycle's rejections, shared by the cycle and the probes it starts.
struct RejectionSummary {
  std::map<std::string, std::uint32_t, std::less<>> by_reason;
  std::set<std::string, std::less<>> faces;
  std::uint32_t total = 0;

  void record(std::string_view reason, std::string_view identifying_text);
  // Adds this cycle's face keys to the run's reported set and answers how many were new
  // (0 when that set's lock is poisoned).
  std::uint32_t take_new_session_faces(ReportedFaces& reported);
  // Writes the summary line and beacon when something was rejected and a face is new.
  // The cycle calls it while holding the summary's lock.
  void log_cycle_summary(std::string_view cycle_label, ReportedFaces& reported);
};

using SharedRejectionSummary = std::shared_ptr<PoisonMutex<RejectionSummary>>;

SharedRejectionSummary new_shared_summary();

// "description-fetch", "description-parse", "friendly-name", "udn", "sonos-bonded-satellite",
// "avtransport-service" or "other", from a probe's error text.
std::string_view classify_renderer_rejection(std::string_view error_text);

// The host of a description URL, or a bare address itself.
std::string rejection_face_key(std::string_view identifying_text);

// Records into the summary; a null summary or a poisoned lock records nothing.
void record_renderer_rejection(const SharedRejectionSummary& summary, std::string_view reason,
                               std::string_view identifying_text);

}  // namespace corvane::discovery_rejection_log
