#pragma once
// The writer of one session: a thread that waits for the pre-fill, then pulls periods from the
// ring and writes them to the held device as its words. It takes no lock and allocates nothing
// once running; a starved ring plays counted silence (PCM) or DoP idle frames (DoP), a lost
// device ends the session with its reason.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "local_output/session_shared.hpp"
#include "platform/audio_output.hpp"

namespace corvane::local_output {

struct WriterSetup {
  std::shared_ptr<SessionShared> session;
  platform::audio_output::DeviceHandle* device = nullptr;  // owned by the session, outlives the thread
  platform::audio_output::StreamFormat format;
  bool is_dop = false;
  // Logged when the device starts to play, after the pre-fill: the open alone plays nothing.
  std::string start_line;
  // Called once, on the writer thread, when the session ends before its end (the reason).
  std::function<void(const std::string& reason)> on_failed_end;
  // Closes the device once it is lost; `device` is not used afterwards.
  std::function<void()> release_device;
};

// Starts the writer; stop it with the session's stop flag, then join.
std::jthread start_device_writer(WriterSetup setup);

}  // namespace corvane::local_output
