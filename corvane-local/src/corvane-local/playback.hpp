#pragma once
// The engine's playback controller. Every engine instance holds the stub, which plays nothing
// and keeps only the state a real controller would report.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"

namespace corvane::local::playback {

struct Stopped {
  bool operator==(const Stopped&) const = default;
};
struct Playing {
  bool operator==(const Playing&) const = default;
};
struct Paused {
  bool operator==(const Paused&) const = default;
};
struct PlaybackError {
  std::string message;
  bool operator==(const PlaybackError&) const = default;
};
using PlaybackStatus = std::variant<Stopped, Playing, Paused, PlaybackError>;

struct PlaybackState {
  std::optional<std::int64_t> track_id;
  PlaybackStatus status = Stopped{};
  std::int64_t position = 0;
  bool operator==(const PlaybackState&) const = default;
};

class PlaybackController {
 public:
  virtual ~PlaybackController() = default;
  virtual Result<PlaybackState> play_track(std::int64_t track_id, std::filesystem::path path) = 0;
  virtual Result<PlaybackState> pause() = 0;
  virtual Result<PlaybackState> resume() = 0;
  virtual Result<PlaybackState> stop() = 0;
  virtual Result<PlaybackState> seek(std::int64_t position) = 0;
  virtual PlaybackState state() const = 0;
};

class StubPlayback final : public PlaybackController {
 public:
  static std::shared_ptr<StubPlayback> create();

  Result<PlaybackState> play_track(std::int64_t track_id, std::filesystem::path path) override;
  Result<PlaybackState> pause() override;
  Result<PlaybackState> resume() override;
  Result<PlaybackState> stop() override;
  Result<PlaybackState> seek(std::int64_t position) override;
  PlaybackState state() const override;

 private:
  struct Shared {
    mutable std::mutex mutex;
    PlaybackState state;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace corvane::local::playback
