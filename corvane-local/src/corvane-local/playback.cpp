#include "corvane-local/playback.hpp"

#include <sys/stat.h>

#include "corvane-local/error.hpp"

namespace corvane::local::playback {

std::shared_ptr<StubPlayback> StubPlayback::create() { return std::make_shared<StubPlayback>(); }

Result<PlaybackState> StubPlayback::play_track(std::int64_t track_id, std::filesystem::path path) {
  std::lock_guard lock(shared_->mutex);
  PlaybackState& state = shared_->state;
  state.track_id = track_id;
  state.position = 0;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    state.status = Playing{};
  } else {
    state.status = PlaybackError{"file does not exist: " + path.string()};
  }
  return state;
}

Result<PlaybackState> StubPlayback::pause() {
  std::lock_guard lock(shared_->mutex);
  if (std::holds_alternative<Playing>(shared_->state.status)) shared_->state.status = Paused{};
  return shared_->state;
}

Result<PlaybackState> StubPlayback::resume() {
  std::lock_guard lock(shared_->mutex);
  if (std::holds_alternative<Paused>(shared_->state.status)) shared_->state.status = Playing{};
  return shared_->state;
}

Result<PlaybackState> StubPlayback::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->state = PlaybackState{};
  return shared_->state;
}

Result<PlaybackState> StubPlayback::seek(std::int64_t position) {
  std::lock_guard lock(shared_->mutex);
  if (position < 0) return errors::invalid_playback_position(position);
  shared_->state.position = position;
  return shared_->state;
}

PlaybackState StubPlayback::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

}  // namespace corvane::local::playback
