#include "local_output/exclusive_macos_open.hpp"

#include <optional>

#include "local_output/hog_gate.hpp"
#include "logging/logging.hpp"

namespace corvane::exclusive_macos_open {
namespace {

constexpr std::string_view kTarget = "exclusive_macos_open";

// When the open running on this thread began; set only by an OpenTrace.
thread_local std::optional<Clock::time_point> OPEN_TRACE_START;

}  // namespace

OpenTrace::OpenTrace(Clock::time_point started) { OPEN_TRACE_START = started; }
OpenTrace::~OpenTrace() { OPEN_TRACE_START.reset(); }
void OpenTrace::restart() { OPEN_TRACE_START = Clock::now(); }

void log_coreaudio_step(std::string_view step, int status) {
  if (!logging::enabled(logging::Level::Info, kTarget)) return;
  const long long elapsed_ms =
      OPEN_TRACE_START
          ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *OPEN_TRACE_START).count()
          : 0;
  CORVANE_LOG_INFO(kTarget, "[ExclusiveAudio][open] step={} status={} elapsed_ms={}", step,
                   hog_gate::os_status_label(status), elapsed_ms);
}

platform::audio_output::StepTrace step_trace() {
  return [](std::string_view step, int status) { log_coreaudio_step(step, status); };
}

}  // namespace corvane::exclusive_macos_open
