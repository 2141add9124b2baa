#pragma once
// The relay bridge: the thread that keeps the application connected to the backend's relay,
// running the supervised loop with the real sign-in, token copy and relay session, and the
// dispatch worker that runs relayed commands. Only the desktop application has one.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.hpp"
#include "remote/relay_dispatch.hpp"
#include "remote/relay_session.hpp"
#include "remote/relay_token_ladder.hpp"

namespace corvane::zelto_bridge {

// Whether the stored sign-in allows a connection: `auth::read_auth_json`'s error as it is,
// "auth.json missing user_id" for a blank user id, "auth.json has no valid refresh token".
Status auth_store_ready(auth::AuthProcessState& sign_in);

class RelayBridge {
 public:
  // Starts the thread "corvane-zelto-bridge" at once. Relayed files outside the library folders
  // are checked against the catalogue of `library`.
  RelayBridge(std::shared_ptr<auth::AuthProcessState> sign_in,
              std::shared_ptr<local_core_adapter::LocalCoreHandle> library, RelayCommandRunner run_command,
              RelaySessionTimings timings = {});
  // Stops the loop (a running session is ended by a wake) and joins the thread.
  ~RelayBridge();
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

 private:
  // Its wake counter ends the loop's waits.
  std::shared_ptr<auth::AuthProcessState> sign_in_;
  // The engine whose catalogue relayed files are checked against.
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> library_;
  std::unique_ptr<RelayDispatchWorker> worker_;
  // The token ladder's rung-2 failure streak, kept from session to session.
  std::unique_ptr<Rung2ChannelState> rung2_state_;
  std::mutex finished_mutex_;  // guards finished_
  std::condition_variable finished_changed_;
  bool finished_ = false;
  std::jthread thread_;
};

}  // namespace corvane::zelto_bridge
