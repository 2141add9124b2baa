#pragma once
// The one place that decides, for the whole process, what follows a boot of the web interface
// that did not come up: another attempt inside the running process (first rolling a freshly
// swapped UI bundle back, at most once) or a loud give-up. It performs no window or dialog
// action itself; the boot-failure dispatch carries the decision out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_mutex.hpp"

namespace corvane::boot_state_machine {

// Why one boot attempt failed.
class BootFailReason {
 public:
  enum class Kind { WebviewProcessExit, RuntimeHealth, FirstPaintTimeout, BundleFailure };

  static BootFailReason webview_process_exit(std::int32_t exit_code);
  static BootFailReason runtime_health(std::string detail);
  static BootFailReason first_paint_timeout();
  static BootFailReason bundle_failure(std::string detail);

  Kind kind() const { return kind_; }
  // The value of "reason_code" in the beacons.
  std::string_view reason_code() const;
  std::string as_str() const;
  // The sentence the user reads.
  std::string user_why() const;
  // Only these may use the rollback allowance of a freshly swapped bundle.
  bool is_bundle_related() const { return kind_ == Kind::FirstPaintTimeout || kind_ == Kind::BundleFailure; }

  bool operator==(const BootFailReason&) const = default;

 private:
  BootFailReason(Kind kind, std::int32_t exit_code, std::string detail)
      : kind_(kind), exit_code_(exit_code), detail_(std::move(detail)) {}
  Kind kind_;
  std::int32_t exit_code_ = 0;
  std::string detail_;
};

struct BootDecision {
  // false: retry inside the running process; true: the boot has failed for good.
  bool give_up = false;
  std::uint8_t attempt = 0;
  // Only when retrying: the swapped UI bundle is rolled back first.
  bool rollback = false;
  BootFailReason reason = BootFailReason::first_paint_timeout();
};

struct BootStateMachine {
  std::vector<BootFailReason> attempts;
  bool fresh_swap_pending = false;
  bool rollback_used = false;
  bool rollback_granted = false;
  bool given_up = false;
  std::uint8_t max_attempts = 3;

  BootDecision note_failure(const BootFailReason& reason);
};

// The machine of one process; the lock is held for the whole of a recorded failure, so that two
// failures reported at once are numbered one after the other and never both get the rollback.
class BootFailureRecorder {
 public:
  // `awaiting_first_paint`: the channel state still marks a freshly promoted bundle as not yet
  // painted.
  BootDecision record_boot_failure(const BootFailReason& reason, bool awaiting_first_paint);

 private:
  PoisonMutex<BootStateMachine> machine_;
};

// The loud-failure log line and beacon; the visible error is the dispatch's dialog.
void emit_boot_failed_loud(std::uint8_t attempt, const BootFailReason& reason);

// A web view runtime's health verdict as a failure reason. The platform's own web view
// ("system") and a fixed bundled runtime never yield one.
std::optional<BootFailReason> runtime_health_failure_if_reachable(std::string_view runtime_mode,
                                                                  bool runtime_healthy, std::string_view detail);

}  // namespace corvane::boot_state_machine
