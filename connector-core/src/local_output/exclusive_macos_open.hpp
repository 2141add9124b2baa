#pragma once
// The step trace of an exclusive open: every call the device layer makes while a device is
// opened and configured, with what it answered and how long after the open began.

#include <chrono>
#include <string_view>

#include "platform/audio_output.hpp"

namespace corvane::exclusive_macos_open {

using Clock = std::chrono::steady_clock;

// "[ExclusiveAudio][open] step={} status={} elapsed_ms={}", when info logging is on.
void log_coreaudio_step(std::string_view step, int status);

// The device layer's steps, each logged as it is answered.
platform::audio_output::StepTrace step_trace();

// Marks this thread's open from `started` for as long as it lives: its steps count their
// elapsed_ms from there. Outside an open a step shows elapsed_ms=0.
class OpenTrace {
 public:
  explicit OpenTrace(Clock::time_point started = Clock::now());
  ~OpenTrace();
  OpenTrace(const OpenTrace&) = delete;
  OpenTrace& operator=(const OpenTrace&) = delete;
  // The open starts over (a reopen through another route) and counts from now.
  void restart();
};

}  // namespace corvane::exclusive_macos_open
