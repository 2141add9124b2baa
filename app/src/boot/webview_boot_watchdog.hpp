#pragma once
// Watches each boot of the web interface for its first paint and turns a boot that does not
// paint into a decision of the boot state machine, then carries it out: the web view is
// relaunched inside the running process (after rolling a fresh bundle back when granted) or the
// boot-failure dialog is shown. The application never quits because of a failed boot.
//
// Boots are numbered: every in-process retry starts a new navigation, and a paint counts only
// for the navigation it belongs to, so a late paint of a replaced page never passes for the next
// boot and a paint that arrives while a failure is being dispatched cancels that dispatch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "boot/boot_state_machine.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"

namespace corvane::webview_boot_watchdog {

struct BootDeadlines {
  std::chrono::milliseconds tick{250};
  // After the remote shell's navigation started.
  std::chrono::milliseconds cloud_shell{20'000};
  // After the process started.
  std::chrono::milliseconds start{45'000};
};

inline constexpr const char* kStartDeadlineVariable = "CORVANE_BOOT_PAINT_DEADLINE_MS";
inline constexpr const char* kCloudShellDeadlineVariable = "CORVANE_CLOUD_SHELL_PAINT_DEADLINE_MS";
// `compiled`, replaced by the variable when that holds a positive count of milliseconds.
std::chrono::milliseconds deadline_from(const char* variable, std::chrono::milliseconds compiled);
// The compiled deadlines, each replaced by its variable when that holds a positive count of
// milliseconds.
BootDeadlines boot_deadlines_from_environment();

// The count of "--corvane-webview-boot-retry=<n>" among the process arguments; 0 when absent
// or not an unsigned 8-bit number.
std::uint8_t parse_boot_retry_count(const std::vector<std::string>& args);

// What the supervision needs from the rest of the application, filled by the caller.
struct BootSupervisionSeams {
  // The channel state still marks a freshly promoted bundle as awaiting its first paint.
  std::function<bool()> awaiting_first_paint;
  // A usable UI bundle is reachable now, and the UI mode of the process.
  std::function<bool()> bundle_valid_now;
  std::function<std::string()> resolved_mode;
  std::function<void()> mark_first_paint_failed;
  // Rolls the swapped bundle back at once; true when no live tree is left.
  std::function<bool()> rollback_swapped_bundle_now;
  // Elapsed time since the remote shell's navigation, when it was launched in this process
  // (nothing while its navigation time is unset); not set while no remote shell is launched.
  std::function<bool()> cloud_shell_launched;
  std::function<std::optional<std::chrono::steady_clock::duration>()> cloud_navigate_elapsed;
  std::function<void()> clear_cloud_navigate_at;
  // The page painted; settles a swapped tree when the page was served from it.
  std::function<void()> note_boot_paint_ok;
  std::function<void(std::string_view reason)> relaunch_ui_shell;
  std::function<void(const std::string& log_path, const std::string& detail)> show_boot_failure_dialog;
  std::function<std::vector<std::string>()> process_args;
};

class BootSupervisor : public std::enable_shared_from_this<BootSupervisor> {
 public:
  // The start deadline is measured on `clock` from `process_start`.
  BootSupervisor(std::shared_ptr<runtime::Runtime> runtime, BootDeadlines deadlines, BootSupervisionSeams seams,
                 std::chrono::steady_clock::time_point process_start, const time::Clock& clock = time::system_clock());

  // Starts a watchdog for the current navigation and returns at once.
  void spawn_unix_boot_watchdog();

  // The number of the boot now running (1 for the first).
  std::uint32_t navigation() const;
  // The current navigation's page started loading: only a load that started after a retry can
  // prove that retry's page painted.
  void note_page_load_started();
  // A shell page finished loading: counts as the current navigation's paint when its load
  // started in this navigation.
  void note_shell_page_finished();
  // A paint reported for `navigation`; ignored for any other. True when it counted.
  bool report_paint(std::uint32_t navigation);
  bool boot_paint_ok() const;
  // The page's probe reported a paint; its data names the navigation it was injected into.
  void webview_report_boot_paint(std::string_view reason, const nlohmann::json* data);

  // A failure of the current boot reported by any part of the application.
  void dispatch_boot_failure(const boot_state_machine::BootFailReason& reason);

 private:
  struct Progress {
    std::uint32_t navigation = 1;
    std::uint32_t load_started_in = 1;
    bool painted = false;
  };

  void watch(std::uint32_t watched);
  bool painted_or_replaced(std::uint32_t watched) const;
  void dispatch_for(boot_state_machine::BootFailReason reason, std::optional<std::uint32_t> watched);
  void carry_out(const boot_state_machine::BootDecision& decision);

  std::shared_ptr<runtime::Runtime> runtime_;
  BootDeadlines deadlines_;
  BootSupervisionSeams seams_;
  std::chrono::steady_clock::time_point process_start_;
  const time::Clock& clock_;
  boot_state_machine::BootFailureRecorder recorder_;
  // Guards the navigation number and its paint; also held while a failure is recorded and
  // the next navigation is numbered, so that a paint either cancels the dispatch or is not
  // counted for the next boot. Never held across a relaunch, a dialog or a sleep.
  mutable std::mutex progress_lock_;
  Progress progress_;
};

// Run once per page: reports "paint_or_content" through `webview_report_boot_paint` when the
// page has a first contentful paint, a root element with children or a non-blank title, at once
// or after 100 ms and 500 ms. The report carries `navigation`.
std::string boot_paint_probe_script(std::uint32_t navigation);

// The log path as text (invalid characters replaced) and the dialog's detail for a give-up.
std::string boot_failure_detail(const boot_state_machine::BootFailReason& reason);

}  // namespace corvane::webview_boot_watchdog
