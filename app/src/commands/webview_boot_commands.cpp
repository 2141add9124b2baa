// The page's reports about its own boot: its first paint, the bundle it runs, and the user's
// opt-in to automatic front-end reloads.
#include <nlohmann/json.hpp>

#include "boot/boot_supervision.hpp"
#include "boot/bundle_identity.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"

namespace corvane::app::commands {
void webview_report_boot_paint(CommandInvocation& invocation) {
  Result<std::string> reason = required_arg<std::string>(invocation, "reason");
  if (!reason) return invocation.answer.reject(reason.error().message);
  Result<std::optional<nlohmann::json>> data = optional_arg<nlohmann::json>(invocation, "data");
  if (!data) return invocation.answer.reject(data.error().message);
  const auto& app = invocation.context.app;
  if (const auto supervisor = app ? boot_supervision::running_supervisor(*app) : nullptr) {
    supervisor->webview_report_boot_paint(*reason, *data ? &**data : nullptr);
  }
  invocation.answer.resolve(nullptr);
}

void webview_report_bundle_sha(CommandInvocation& invocation) {
  bundle_identity::BundleIdentityReport report;
  ArgReader reader(invocation);
  reader.required("url", report.url).required("sha", report.sha).optional("bundleHash", report.bundle_hash);
  if (reader.error()) return invocation.answer.reject(reader.error()->message);
  if (bundle_identity::proves_scripts_ran(report.sha) && invocation.context.app) {
    boot_supervision::note_bundle_identity_reported(*invocation.context.app);
  }
  // An empty hash still asks for a freshness decision; only an absent one does not.
  if (report.bundle_hash && invocation.context.app) {
    frontend_freshness::note_reported_bundle_hash(*invocation.context.app, *report.bundle_hash);
  }
  bundle_identity::log_bundle_identity(report);
  invocation.answer.resolve(nullptr);
}

void frontend_freshness_note_auto_reload_flag(CommandInvocation& invocation) {
  Result<bool> enabled = required_arg<bool>(invocation, "enabled");
  if (!enabled) return invocation.answer.reject(enabled.error().message);
  if (invocation.context.app) frontend_freshness::app_freshness(*invocation.context.app).note_auto_reload_flag(*enabled);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
