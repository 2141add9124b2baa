#pragma once
// What the play road keeps in memory for the life of one program. The shared state holds the
// one instance, so every caller reaches it through the state it already has, and a test that
// builds its own state starts from empty.

#include <atomic>

#include "playback/play_uri_guards.hpp"
#include "playback/set_and_play.hpp"
#include "playback/strategy_ladder.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::playback {

struct PlaybackRuntime {
  // HTTP 501 answers to OpenHome plays, per renderer.
  playback_strategy::OpenHome501Counts openhome_501_counts;
  // The play in flight and the last successful play per renderer.
  play_uri_guards::PlayUriGuards play_uri_guards;
  // The format of each renderer's last set-and-play, for the resync wait.
  playback_strategy::LastPlayFormats last_play_formats;
  // The first play of the program retries once when the proxy was not ready yet; taken by it.
  std::atomic<bool> boot_play_proxy_retry_armed{true};
};

// The play road's runtime of the program that built `state`.
inline PlaybackRuntime& runtime_of(const app_state_lock::AppStateLock& state) { return state.part<PlaybackRuntime>(); }

}  // namespace corvane::playback
