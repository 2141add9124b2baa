#pragma once
// The system default output captured before this program switches it, and put back later.
// A capture is renewed when the user chose another default since (never from a default this
// program set itself), so a later restore does not undo the user's own choice.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_output/audio_devices.hpp"

namespace corvane::default_output_restore {

// Held by the exclusive engine, whose sessions switch the default away and back.
class DefaultOutputRestore {
 public:
  // Whether a live session holds the device of this uid: a restore leaves such a device alone.
  using SessionHolds = std::function<bool(std::string_view uid)>;
  DefaultOutputRestore(platform::audio_output::AudioOutputs& outputs, SessionHolds session_holds)
      : outputs_(outputs), session_holds_(std::move(session_holds)) {}

  void capture_live_default_once();
  std::optional<audio_devices::DefaultOutput> captured_default() const;
  Status restore_captured_default();
  Status set_system_default_output_matched(std::string_view name, const std::optional<std::string>& uid, bool restore);

 private:
  platform::audio_output::AudioOutputs& outputs_;
  const SessionHolds session_holds_;
  mutable std::mutex mutex_;  // guards capture_, last_set_uid_
  std::optional<audio_devices::DefaultOutput> capture_;
  std::string last_set_uid_;  // the default this program chose itself
};

}  // namespace corvane::default_output_restore
