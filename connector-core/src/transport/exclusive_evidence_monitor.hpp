#pragma once
// The watch over the computer's own output in exclusive mode, which no network poll can see:
// every 3 s the engine's state is read, fed to listening evidence, and turned into the end of
// the track (or the announcement that playback never started).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class ExclusiveOutputControl;
class TransportAreas;
}

namespace corvane::commands {

inline constexpr std::chrono::seconds kNeverStartedLimit{12};
inline constexpr std::string_view kNeverStartedReason =
    "exclusive playback never started \u2014 suppressing wall-clock advance";

class ExclusiveEvidenceMonitor {
 public:
  enum class Next { Continue, Exit };
  using Clock = std::chrono::steady_clock;

  // `areas` is the transport side of the program that owns `state`, which outlives the monitor.
  ExclusiveEvidenceMonitor(transport::TransportAreas& areas, std::shared_ptr<app_state_lock::AppStateLock> state, std::string renderer_id,
                           std::uint32_t duration_secs, Clock::time_point started_at = Clock::now());

  // One cycle at `now`.
  Next cycle(Clock::time_point now = Clock::now());
  // The monitor's own ending: its listening report.
  void finish() const;

 private:
  transport::TransportAreas& areas_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  // The program's exclusive output; null where the program has none.
  transport::ExclusiveOutputControl* output_;
  std::string renderer_id_;
  std::uint32_t duration_secs_;
  Clock::time_point started_at_;
  std::uint32_t idle_polls_ = 0;
  bool done_ = false;
  bool start_failure_sent_ = false;
  bool reported_playing_ = false;
  bool has_played_ = false;
};

}  // namespace corvane::commands
