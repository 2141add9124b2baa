#include "boot/webview_boot_watchdog.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"

namespace corvane::webview_boot_watchdog {
namespace {

constexpr std::string_view kWebViewBootTarget = "corvane_connector::webview_boot_watchdog";
constexpr std::string_view kBootRetryArgument = "--corvane-webview-boot-retry=";

}  // namespace

std::chrono::milliseconds deadline_from(const char* variable, std::chrono::milliseconds compiled) {
  const char* configured = std::getenv(variable);
  if (configured == nullptr) return compiled;
  const std::string_view text(configured);
  std::uint64_t milliseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size() || milliseconds == 0) return compiled;
  return std::chrono::milliseconds(milliseconds);
}

BootDeadlines boot_deadlines_from_environment() {
  BootDeadlines deadlines;
  deadlines.start = deadline_from(kStartDeadlineVariable, deadlines.start);
  deadlines.cloud_shell = deadline_from(kCloudShellDeadlineVariable, deadlines.cloud_shell);
  return deadlines;
}

std::uint8_t parse_boot_retry_count(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (!std::string_view(arg).starts_with(kBootRetryArgument)) continue;
    const std::string_view value = std::string_view(arg).substr(kBootRetryArgument.size());
    unsigned count = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (error != std::errc() || end != value.data() + value.size() || count > 255) return 0;
    return static_cast<std::uint8_t>(count);
  }
  return 0;
}

std::string boot_paint_probe_script(std::uint32_t navigation) {
  return fmt::format(R"JS((function(){{try{{
if(window.__CORVANE_BOOT_PAINT_PROBE__)return;window.__CORVANE_BOOT_PAINT_PROBE__=true;
var ipc=window.__CORVANE_IPC__;if(!ipc||typeof ipc.invoke!=='function')return;
function report(reason,data){{try{{ipc.invoke('webview_report_boot_paint',{{reason:reason,data:data||null}}).catch(function(){{}});}}catch(e){{}}}}
function check(pass){{try{{
var fcp=false;try{{fcp=performance.getEntriesByType('paint').some(function(e){{return e.name==='first-contentful-paint';}});}}catch(e){{}}
var root=document.getElementById('root');var rootChildren=root?root.children.length>0:null;
var title=(document.title||'').trim();
if(fcp||rootChildren===true||title.length>0){{report('paint_or_content',{{pass:pass,hasFcp:fcp,rootChildren:rootChildren,
hasSplash:!!document.getElementById('corvane-splash'),title:title.length>0?title:null,navigation:{}}});return true;}}
}}catch(e){{}}return false;}}
if(!check('immediate')){{setTimeout(function(){{check('t100');}},100);setTimeout(function(){{check('t500');}},500);}}
}}catch(e){{}}}})();)JS",
                     navigation);
}

std::string boot_failure_detail(const boot_state_machine::BootFailReason& reason) {
  return reason.as_str() + " \u2014 " + reason.user_why();
}

BootSupervisor::BootSupervisor(std::shared_ptr<runtime::Runtime> runtime, BootDeadlines deadlines,
                               BootSupervisionSeams seams, std::chrono::steady_clock::time_point process_start,
                               const time::Clock& clock)
    : runtime_(std::move(runtime)),
      deadlines_(deadlines),
      seams_(std::move(seams)),
      process_start_(process_start),
      clock_(clock) {}

std::uint32_t BootSupervisor::navigation() const {
  std::lock_guard lock(progress_lock_);
  return progress_.navigation;
}

void BootSupervisor::note_page_load_started() {
  std::lock_guard lock(progress_lock_);
  progress_.load_started_in = progress_.navigation;
}

void BootSupervisor::note_shell_page_finished() {
  std::uint32_t current = 0;
  {
    std::lock_guard lock(progress_lock_);
    // A load that finishes without having started in this navigation is the replaced page's.
    if (progress_.load_started_in != progress_.navigation) return;
    current = progress_.navigation;
  }
  (void)report_paint(current);
}

bool BootSupervisor::report_paint(std::uint32_t navigation) {
  {
    std::lock_guard lock(progress_lock_);
    if (navigation != progress_.navigation) return false;
    progress_.painted = true;
  }
  if (seams_.note_boot_paint_ok) seams_.note_boot_paint_ok();
  return true;
}

void BootSupervisor::webview_report_boot_paint(std::string_view reason, const nlohmann::json* data) {
  std::uint32_t reported = navigation();
  if (data != nullptr && data->is_object() && data->contains("navigation")) {
    const nlohmann::json& number = (*data)["navigation"];
    // A report naming no usable navigation cannot prove the current boot painted.
    reported = number.is_number_integer() && number.get<std::int64_t>() >= 0 &&
                       number.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()
                   ? static_cast<std::uint32_t>(number.get<std::int64_t>())
                   : 0;
  }
  const bool counted = report_paint(reported);
  const std::string data_text = data != nullptr ? data->dump() : "null";
  CORVANE_LOG_INFO(kWebViewBootTarget, "[WebViewBoot] boot paint reported (js) reason={} paint_ok={} data={}", reason,
                   counted ? "true" : "false", data_text);
  diagnostic_log::log("info", "render", "[WebViewBoot] boot paint reported (js)",
                      nlohmann::json{{"signal", "js_probe"},
                                     {"reason", std::string(reason)},
                                     {"data", data != nullptr ? *data : nlohmann::json(nullptr)}});
}

bool BootSupervisor::boot_paint_ok() const {
  std::lock_guard lock(progress_lock_);
  return progress_.painted;
}

bool BootSupervisor::painted_or_replaced(std::uint32_t watched) const {
  std::lock_guard lock(progress_lock_);
  return progress_.navigation != watched || progress_.painted;
}

void BootSupervisor::spawn_unix_boot_watchdog() {
  const std::uint32_t watched = navigation();
  runtime_->post([self = shared_from_this(), watched] { self->watch(watched); }, "boot-watchdog");
}

void BootSupervisor::watch(std::uint32_t watched) {
  {
    std::lock_guard lock(progress_lock_);
    // Another dispatch already moved on to the next boot, which has its own watchdog.
    if (progress_.navigation != watched) return;
    if (progress_.painted) {
      CORVANE_LOG_INFO(kWebViewBootTarget, "[WebViewBoot] boot healthy \u2014 paint/navigation success reported");
      return;
    }
  }
  std::optional<std::chrono::steady_clock::duration> elapsed;
  std::chrono::milliseconds deadline = deadlines_.start;
  if (seams_.cloud_shell_launched && seams_.cloud_shell_launched()) {
    deadline = deadlines_.cloud_shell;
    if (seams_.cloud_navigate_elapsed) elapsed = seams_.cloud_navigate_elapsed();
  } else {
    elapsed = clock_.now_steady() - process_start_;
  }
  if (!elapsed || *elapsed < deadline) {
    runtime_->run_after(deadlines_.tick, [self = shared_from_this(), watched] { self->watch(watched); },
                        "boot-watchdog");
    return;
  }
  if (painted_or_replaced(watched)) return;
  const std::uint8_t retry_count = seams_.process_args ? parse_boot_retry_count(seams_.process_args()) : 0;
  const unsigned attempt = std::min(255u, static_cast<unsigned>(retry_count) + 1);
  CORVANE_LOG_ERROR(kWebViewBootTarget,
                    "[WebViewBoot] unix boot failure reason=first_paint_timeout retry_count={} attempt={} "
                    "action=boot_state_machine",
                    retry_count, attempt);
  if (seams_.mark_first_paint_failed) seams_.mark_first_paint_failed();
  CORVANE_LOG_INFO(kWebViewBootTarget,
                   "[WebViewBoot] leaving main window open during heal (close_main_window=false \u2014 #535)");
  dispatch_for(boot_state_machine::BootFailReason::first_paint_timeout(), watched);
}

void BootSupervisor::dispatch_boot_failure(const boot_state_machine::BootFailReason& reason) {
  dispatch_for(reason, std::nullopt);
}

void BootSupervisor::dispatch_for(boot_state_machine::BootFailReason reason, std::optional<std::uint32_t> watched) {
  const bool awaiting_first_paint = seams_.awaiting_first_paint && seams_.awaiting_first_paint();
  const std::string mode = seams_.resolved_mode ? seams_.resolved_mode() : std::string();
  const bool bundle_valid = !seams_.bundle_valid_now || seams_.bundle_valid_now();
  if (!bundle_valid && mode != "remote_forced" &&
      reason.kind() == boot_state_machine::BootFailReason::Kind::FirstPaintTimeout) {
    reason = boot_state_machine::BootFailReason::bundle_failure("mode=" + mode);
  }

  boot_state_machine::BootDecision decision;
  {
    std::lock_guard lock(progress_lock_);
    // Checked again right before recording: the page may have painted while this ran.
    if (watched && (progress_.navigation != *watched || progress_.painted)) {
      CORVANE_LOG_INFO(kWebViewBootTarget, "[WebViewBoot] paint arrived before the boot failure was recorded");
      return;
    }
    decision = recorder_.record_boot_failure(reason, awaiting_first_paint);
    if (!decision.give_up) {
      ++progress_.navigation;
      progress_.painted = false;
    }
  }
  carry_out(decision);
}

void BootSupervisor::carry_out(const boot_state_machine::BootDecision& decision) {
  const std::string reason_text = decision.reason.as_str();
  if (decision.give_up) {
    const std::string log_path = logging::active_connector_log_path().string();
    CORVANE_LOG_ERROR(kWebViewBootTarget,
                      "[WebViewBoot] Corvane's display couldn't start ({}) n={} stay_alive=true \u2014 visible "
                      "error shown, no silent exit",
                      reason_text, decision.attempt);
    if (seams_.show_boot_failure_dialog) seams_.show_boot_failure_dialog(log_path, boot_failure_detail(decision.reason));
    return;
  }
  CORVANE_LOG_ERROR(kWebViewBootTarget,
                    "[WebViewBoot] in-process retry n={} rollback={} reason={} \u2014 leaving main window open "
                    "during heal",
                    decision.attempt, decision.rollback, reason_text);
  if (decision.rollback) {
    const bool rolled = seams_.rollback_swapped_bundle_now && seams_.rollback_swapped_bundle_now();
    CORVANE_LOG_ERROR(kWebViewBootTarget,
                      "[WebViewBoot] N-3 rollback_now rolled={} \u2014 one more boot attempt on shipped pin", rolled);
  }
  if (seams_.clear_cloud_navigate_at) seams_.clear_cloud_navigate_at();
  if (seams_.relaunch_ui_shell) seams_.relaunch_ui_shell(reason_text);
  spawn_unix_boot_watchdog();
}

}  // namespace corvane::webview_boot_watchdog
