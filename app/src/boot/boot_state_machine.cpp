#include "boot/boot_state_machine.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::boot_state_machine {
namespace {

constexpr std::string_view kBootMachineTarget = "corvane_connector::boot_state_machine";

void write_attempt_beacon(std::uint8_t attempt, const BootFailReason& reason) {
  const std::string text = fmt::format("[BootMachine] boot_attempt n={} reason={}", attempt, reason.as_str());
  CORVANE_LOG_ERROR(kBootMachineTarget, "{}", text);
  diagnostic_log::log("error", "system", text,
                      nlohmann::json{{"event", "boot_attempt"},
                                     {"n", attempt},
                                     {"reason", reason.as_str()},
                                     {"reason_code", std::string(reason.reason_code())}});
}

}  // namespace

BootFailReason BootFailReason::webview_process_exit(std::int32_t exit_code) {
  return {Kind::WebviewProcessExit, exit_code, {}};
}
BootFailReason BootFailReason::runtime_health(std::string detail) { return {Kind::RuntimeHealth, 0, std::move(detail)}; }
BootFailReason BootFailReason::first_paint_timeout() { return {Kind::FirstPaintTimeout, 0, {}}; }
BootFailReason BootFailReason::bundle_failure(std::string detail) { return {Kind::BundleFailure, 0, std::move(detail)}; }

std::string_view BootFailReason::reason_code() const {
  switch (kind_) {
    case Kind::WebviewProcessExit: return "webview_process_exit";
    case Kind::RuntimeHealth: return "runtime_health";
    case Kind::FirstPaintTimeout: return "first_paint_timeout";
    case Kind::BundleFailure: return "bundle_failure";
  }
  return "first_paint_timeout";
}

std::string BootFailReason::as_str() const {
  switch (kind_) {
    case Kind::WebviewProcessExit: return fmt::format("webview_process_exit:{}", exit_code_);
    case Kind::RuntimeHealth: return "runtime_health:" + detail_;
    case Kind::FirstPaintTimeout: return "first_paint_timeout";
    case Kind::BundleFailure: return "bundle_failure:" + detail_;
  }
  return "first_paint_timeout";
}

std::string BootFailReason::user_why() const {
  switch (kind_) {
    case Kind::WebviewProcessExit: return fmt::format("the display process exited (code {})", exit_code_);
    case Kind::RuntimeHealth: return "the display runtime is missing or unhealthy (" + detail_ + ")";
    case Kind::FirstPaintTimeout: return "the display never painted";
    case Kind::BundleFailure: return "the UI bundle failed (" + detail_ + ")";
  }
  return "the display never painted";
}

BootDecision BootStateMachine::note_failure(const BootFailReason& reason) {
  if (given_up) {
    const auto recorded = static_cast<std::uint8_t>(std::min<std::size_t>(attempts.size(), 255));
    return {true, std::max<std::uint8_t>(recorded, 1), false, attempts.empty() ? reason : attempts.back()};
  }
  attempts.push_back(reason);
  const auto attempt = static_cast<std::uint8_t>(std::min<std::size_t>(attempts.size(), 255));
  write_attempt_beacon(attempt, reason);

  if (fresh_swap_pending && !rollback_used && reason.is_bundle_related()) {
    fresh_swap_pending = false;
    rollback_used = true;
    rollback_granted = true;
    CORVANE_LOG_ERROR(kBootMachineTarget,
                      "[BootMachine] freshly swapped bundle failed first paint \u2014 rollback then one more "
                      "attempt n={} reason={}",
                      attempt, reason.as_str());
    return {false, attempt, true, reason};
  }
  if (!rollback_granted && attempt < max_attempts) return {false, attempt, false, reason};
  given_up = true;
  emit_boot_failed_loud(attempt, reason);
  return {true, attempt, false, reason};
}

BootDecision BootFailureRecorder::record_boot_failure(const BootFailReason& reason, bool awaiting_first_paint) {
  auto machine = machine_.lock();
  if (awaiting_first_paint && !machine->rollback_used) machine->fresh_swap_pending = true;
  return machine->note_failure(reason);
}

void emit_boot_failed_loud(std::uint8_t attempt, const BootFailReason& reason) {
  const std::string text = fmt::format("[BootMachine] boot_failed_loud n={} reason={} why={}", attempt,
                                       reason.as_str(), reason.user_why());
  CORVANE_LOG_ERROR(kBootMachineTarget, "{}", text);
  diagnostic_log::log("error", "system", text,
                      nlohmann::json{{"event", "boot_failed_loud"},
                                     {"n", attempt},
                                     {"reason", reason.as_str()},
                                     {"reason_code", std::string(reason.reason_code())},
                                     {"why", reason.user_why()}});
}

std::optional<BootFailReason> runtime_health_failure_if_reachable(std::string_view runtime_mode,
                                                                  bool runtime_healthy, std::string_view detail) {
  if (runtime_mode == "system" || runtime_mode == "bundled_fixed" || runtime_healthy) return std::nullopt;
  return BootFailReason::runtime_health(std::string(detail));
}

}  // namespace corvane::boot_state_machine
