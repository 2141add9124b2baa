#pragma once
// The system default output as it was before this program touched anything, put back on
// request and when exclusive playback stops; and the device the exclusive engine last opened,
// so that a restore never lands on the very device it holds.
//
// The first default worth keeping is kept for the life of the process: later captures and
// restores leave it as it is, so every stop restores the same device. A default the system
// parked its output on after a device was taken (an aggregate or virtual device, the system's
// own sounds) is never kept.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_output/audio_devices.hpp"

namespace corvane::default_output_restore {

struct CapturedOutput {
  std::string name;
  std::string uid;  // possibly empty
  bool operator==(const CapturedOutput&) const = default;
};

// Where the system parked its output, not the user's choice: a transport of "aggregate" or
// "virtual", or a name holding "mmaudio" or "ui sounds" (any letter case).
bool is_hog_induced_landing(std::string_view name, std::string_view transport);

// Held by the exclusive engine. Safe from any thread; no lock is held across a device call.
class DefaultOutputRestore {
 public:
  explicit DefaultOutputRestore(platform::audio_output::AudioOutputs& outputs) : outputs_(outputs) {}

  // Offers the live default to `try_capture`.
  void capture_live_default_once();
  // Keeps `candidate` when nothing is kept yet, its name is not blank and it is no landing.
  bool try_capture(const CapturedOutput& candidate, std::string_view transport);
  std::optional<CapturedOutput> captured_default() const;
  // Nothing kept: ok, nothing changes.
  Status restore_captured_default();
  // The first device (by the list's order, a blank name skipped) whose uid is `uid` or whose
  // name is `name` becomes the system default. With `guard`, nothing changes (and it is ok)
  // while that would pin the device the engine has open.
  Status set_system_default_output_matched(std::string_view name, const std::optional<std::string>& uid, bool guard);

  // The device the exclusive engine opened, replacing the one before.
  void note_open_device(std::string_view name, std::string_view uid);
  // Whether the kept default is the device the engine last opened.
  bool restore_would_pin_open_dac() const;
  // The engine's stop and a timed-out open: the restore, skipped onto the device it holds.
  Status restore_captured_default_guarded();

 private:
  platform::audio_output::AudioOutputs& outputs_;
  mutable std::mutex captured_mutex_;
  std::optional<CapturedOutput> captured_;  // guarded by captured_mutex_
  mutable std::mutex open_mutex_;
  std::optional<CapturedOutput> open_device_;  // guarded by open_mutex_
};

}  // namespace corvane::default_output_restore
