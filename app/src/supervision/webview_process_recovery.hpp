#pragma once
// When the main web view's web content process dies: a page that painted is reloaded (at most
// three times in a minute, so a page that kills its process at every load does not reload for
// ever, past that budget the boot-failure dialog takes over); before the first paint the crash
// is a failed boot attempt, which the boot-failure dispatch retries or gives up on.

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>

#include "boot/boot_state_machine.hpp"
#include "platform/shell.hpp"

namespace corvane::webview_process_recovery {

inline constexpr std::size_t kMaxRecoveries = 3;
inline constexpr auto kRecoveryWindow = std::chrono::seconds(60);
inline constexpr std::string_view kProcessExitReason = "webview_process_exit:-1";

enum class CrashResponse { Reload, BootFailureDispatch, BootFailureDialog };

class RecoveryBudget {
 public:
  // Takes one recovery at `now`; false when three were taken in the minute before.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> taken_;
};

CrashResponse respond_to_crash(bool boot_painted, RecoveryBudget& budget, std::chrono::steady_clock::time_point now);

using DispatchBootFailure = std::function<void(const boot_state_machine::BootFailReason&)>;

// Answers a crash of the main window's web content: a reload within the budget once this boot
// of the interface painted (as `boot_painted` tells), the boot-failure dialog past the budget,
// and before the paint a boot failure handed to `dispatch_boot_failure`.
void install(const platform::shell::AppHandle& app, std::function<bool()> boot_painted,
             DispatchBootFailure dispatch_boot_failure);

}  // namespace corvane::webview_process_recovery
