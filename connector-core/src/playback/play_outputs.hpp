#pragma once
// The outputs the play road plays to besides UPnP renderers: the computer's own exclusive
// output and BluOS players (which wait on the network).
//
// Thread contract for every member: called on the thread running the play (a command body or
// a blocking-pool worker), never with the state lock held. A member may take the state lock
// itself and may block.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::playback {

using SharedState = std::shared_ptr<app_state_lock::AppStateLock>;

inline constexpr std::string_view kExclusiveUnavailable = "exclusive local output not available yet";
inline constexpr std::string_view kBluosUnavailable = "BluOS playback not available yet";

// The computer's own output.
class ExclusiveOutput {
 public:
  virtual ~ExclusiveOutput() = default;

  virtual Status exclusive_play_url(const SharedState& state, const renderer::Renderer& renderer,
                                    std::string_view uri, std::uint32_t rate, std::uint32_t bits, bool is_dsd) = 0;
  virtual bool should_skip_play_uri_exclusive_reopen(const SharedState& state, std::string_view uri) = 0;
  virtual void stop_local_exclusive_playback(const SharedState& state) = 0;
};

// BluOS players.
class BluosPlayer {
 public:
  virtual ~BluosPlayer() = default;

  virtual Status bluos_play_url(std::string_view ip, std::string_view url, std::string_view title,
                                std::string_view artist, std::string_view album,
                                const std::optional<std::string>& art_url) = 0;
  virtual Status bluos_clear_queue(std::string_view ip) = 0;
  virtual Status bluos_stop(std::string_view ip) = 0;
  virtual Status bluos_seek(std::string_view ip, std::uint32_t seconds) = 0;
  virtual bool bluos_probe_device(std::string_view ip) = 0;
};

}  // namespace corvane::playback
