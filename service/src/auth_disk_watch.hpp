#pragma once
// The service's watch on "auth.json": every 5 s, while this process holds "service.lock", it
// adopts a token family another process wrote, forces an adoption and a refresh while the disk
// holds a usable sign-in but the service has no live access token, and takes a sign-out it was
// not told about (the sign-out marker newer than its last adoption) as its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "auth/auth_process_state.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/live_token.hpp"

namespace corvane::service_auth {

inline constexpr std::chrono::seconds kDiskWatchInterval{5};
inline constexpr std::chrono::seconds kUnauthenticatedReportAfter{10};

// The fingerprint of the refresh token in "auth.json" when it could be used: readable, a user
// id, no placeholder or machine-id-like token, a valid shape, not dead this boot.
std::optional<std::string> disk_holds_valid_refresh_fp(auth::AuthProcessState& auth_process);

void emit_auth_service_unauthenticated_with_valid_disk(std::string_view fp, std::uint64_t seconds);

class AuthDiskWatch {
 public:
  // `notify`: where a sign-out publishes that no token is held (the token watch); may be empty.
  AuthDiskWatch(std::shared_ptr<auth::AuthProcessState> auth_process, auth::LiveTokenHandle store,
                auth::auth_session_adopt::TokenNotifySender notify);
  void tick();

 private:
  bool took_missed_sign_out();
  void note_adopted();

  std::shared_ptr<auth::AuthProcessState> auth_process_;
  auth::LiveTokenHandle store_;
  auth::auth_session_adopt::TokenNotifySender notify_;
  std::optional<std::string> last_seen_fp_;
  // The write time of the "auth.json" last seen usable or adopted.
  std::optional<std::filesystem::file_time_type> last_adopted_at_;
  std::optional<time::SteadyTime> unauthenticated_since_;
  bool reported_ = false;
};

// Renews the heartbeat, then ticks on a named thread (the first tick at once) until the handle
// goes.
std::jthread start_auth_disk_watch(std::shared_ptr<auth::AuthProcessState> auth_process, auth::LiveTokenHandle store,
                                   auth::auth_session_adopt::TokenNotifySender notify);

}  // namespace corvane::service_auth
