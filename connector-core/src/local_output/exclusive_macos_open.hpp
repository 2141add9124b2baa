#pragma once
// The step trace of an exclusive open: every call the device layer makes while a device is
// opened and configured, with what it answered and how long after the open began.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/audio_output.hpp"

namespace corvane::exclusive_macos_open {

using Clock = std::chrono::steady_clock;

// When the open running on this thread began; none outside an open, so that a step logged by
// later, unrelated device work on the thread shows elapsed_ms=0.
extern thread_local std::optional<Clock::time_point> OPEN_TRACE_START;

// "[ExclusiveAudio][open] step={} status={} elapsed_ms={}", when info logging is on.
void log_coreaudio_step(std::string_view step, int status);

// The device layer's steps, each logged as it is answered.
platform::audio_output::StepTrace step_trace();

// Marks this thread's open from `started` for as long as it lives.
class OpenTrace {
 public:
  explicit OpenTrace(Clock::time_point started = Clock::now()) { OPEN_TRACE_START = started; }
  ~OpenTrace() { OPEN_TRACE_START.reset(); }
  OpenTrace(const OpenTrace&) = delete;
  OpenTrace& operator=(const OpenTrace&) = delete;
};

}  // namespace corvane::exclusive_macos_open
