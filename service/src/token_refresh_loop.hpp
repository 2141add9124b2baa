#pragma once
// The service's one long-lived token refresh: every turn it renews the refresh heartbeat,
// re-reads "auth.json", refreshes when the live access token has 900 s or less left, installs
// and publishes the new token, and sleeps until the next turn. A wake-up (a 401 seen elsewhere,
// a new sign-in on disk) cuts the longer sleeps short. Failures back off by their kind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "auth/auth_credentials.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/live_token.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "common/result.hpp"

namespace corvane::service_auth {

// Compiled defaults; a positive whole number of seconds in the environment replaces one.
struct RefreshLoopTimings {
  std::chrono::seconds max_sleep{3000};          // CORVANE_TOKEN_REFRESH_MAX_SLEEP_SECS
  std::chrono::seconds refresh_margin{900};      // CORVANE_TOKEN_REFRESH_MARGIN_SECS
  std::chrono::seconds file_retry{30};           // CORVANE_TOKEN_REFRESH_RETRY_SECS
  std::chrono::seconds session_poll{5};
  std::chrono::seconds transient_backoff{30};    // CORVANE_TOKEN_REFRESH_BACKOFF_SECS
  std::chrono::seconds permanent_pause{2};
};

// The one place the overrides are read.
RefreshLoopTimings refresh_loop_timings_from_env();

// The loop's wake-up channel: unit messages, room for 8; a full channel drops a wake-up. A
// wake-up for a 401 names the access token refused; the latest such name is kept until taken.
class ForceRefreshChannel {
 public:
  static constexpr int kCapacity = 8;
  bool try_send();
  // Waits for room while all places are taken; false when `stop` came first.
  bool send(std::stop_token stop, std::optional<std::string> refused_access_token = std::nullopt);
  // The access token the latest 401 refused, once.
  std::optional<std::string> take_refused_access_token();
  // Up to `limit`, or until a wake-up (taken: true) or `stop`.
  bool wait_for(std::chrono::steady_clock::duration limit, std::stop_token stop);
  // The whole of `limit` unless `stop` comes first; wake-ups stay queued.
  void sleep(std::chrono::steady_clock::duration limit, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int queued_ = 0;
  std::optional<std::string> refused_access_token_;  // guarded by mutex_
};

// How the loop waits; tests count the waits and move a virtual clock instead.
class RefreshLoopWaits {
 public:
  virtual ~RefreshLoopWaits() = default;
  // Not cut short by a wake-up.
  virtual void sleep(std::chrono::seconds duration) = 0;
  // True when a wake-up ended the wait (and was taken).
  virtual bool sleep_or_force(std::chrono::seconds duration) = 0;
  virtual bool stopped() const = 0;
  // After a wake-up: the access token a 401 refused, when a 401 sent it.
  virtual std::optional<std::string> take_refused_access_token() { return std::nullopt; }
};

struct RefreshLoopInputs {
  auth::LiveTokenHandle store;
  // Every refreshed access token is sent here (the tunnel's token watch); may be empty.
  auth::auth_session_adopt::TokenNotifySender notify;
  std::optional<std::chrono::seconds> startup_holdoff;
  RefreshLoopTimings timings;
  // The credentials on disk and, for a refresh forced by a 401, the access token refused.
  std::function<Result<auth::RefreshOutcome>(const auth::AuthCredentials&, const std::optional<std::string>&)> refresh;
  // The service's sign-in state, shared with its socket and disk watch.
  std::shared_ptr<auth::AuthProcessState> auth_process = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
};

class TokenRefreshLoop {
 public:
  TokenRefreshLoop(RefreshLoopInputs inputs, RefreshLoopWaits& waits);
  // One turn, from the heartbeat to the wait that ends it.
  void run_turn();

  std::uint64_t transient_failures() const { return transient_; }
  std::uint64_t permanent_failures() const { return permanent_; }
  const std::optional<std::string>& last_written_fp() const { return last_written_fp_; }

 private:
  void reset();
  bool session_over_wait();
  std::optional<auth::AuthCredentials> read_until_readable();
  void wait_for_fresh_fp_after_dead(const std::string& dead_fp);
  bool lifetime_keeps_token();
  void after_success(const std::string& old_fp, const auth::RefreshOutcome& outcome);
  void after_failure(const std::string& fp, const std::string& error,
                     std::optional<std::filesystem::file_time_type> noted_mtime);
  void give_up_live_token();
  // A fingerprint on disk now that differs from `fp` and is not dead.
  std::optional<std::string> newer_disk_fp(const std::string& fp) const;

  RefreshLoopInputs inputs_;
  RefreshLoopWaits& waits_;
  std::uint64_t transient_ = 0;
  std::uint64_t permanent_ = 0;
  std::optional<std::string> last_written_fp_;
  bool force_pending_ = false;
  // The access token the 401 behind `force_pending_` refused.
  std::optional<std::string> refused_access_token_;
};

// The service's loop on a named thread, waking on the channel registered as the service's
// force-refresh sender; it stops and joins when the handle goes.
std::jthread start_token_refresh_loop(RefreshLoopInputs inputs, std::shared_ptr<ForceRefreshChannel> channel);

}  // namespace corvane::service_auth
