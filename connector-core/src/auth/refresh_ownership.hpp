#pragma once
// The library's view of who refreshes the program's sign-in: the session's dead mark and the
// refresh owner as this program's sign-in state and the service's lock file tell them. Both
// programs build one on their sign-in state; the enrichment worker runs only where it says so.

#include <memory>

#include "local_library/engine_handle/library_listener.hpp"

namespace corvane::auth {

struct AuthProcessState;

class SignInRefreshOwnership final : public local_library::RefreshOwnership {
 public:
  explicit SignInRefreshOwnership(std::shared_ptr<AuthProcessState> sign_in) : sign_in_(std::move(sign_in)) {}

  bool session_dead() override;
  bool service_refresh_owner_active() override;
  bool handoff_in_progress() override;
  std::optional<std::uint32_t> service_lock_pid() override;
  bool is_live_service(std::uint32_t pid) override;

 private:
  const std::shared_ptr<AuthProcessState> sign_in_;
};

}  // namespace corvane::auth
