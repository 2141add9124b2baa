// The page's reports about its own boot: its first paint, the bundle it runs, and the user's
// opt-in to automatic front-end reloads.
#include <nlohmann/json.hpp>

#include "boot/boot_supervision.hpp"
#include "boot/bundle_identity.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"

namespace corvane::app::commands {
void webview_report_boot_paint(CommandInvocation& invocation, const CommandArgs& args) {
  const std::optional<nlohmann::json> data = args.find<nlohmann::json>("data");
  const auto& app = invocation.context.app;
  if (const auto supervisor = app ? boot_supervision::running_supervisor(*app) : nullptr) {
    supervisor->webview_report_boot_paint(args.get<std::string>("reason"), data ? &*data : nullptr);
  }
  invocation.answer.resolve(nullptr);
}

void webview_report_bundle_sha(CommandInvocation& invocation, const CommandArgs& args) {
  const bundle_identity::BundleIdentityReport report{.url = args.get<std::string>("url"),
                                                     .sha = args.get<std::string>("sha"),
                                                     .bundle_hash = args.find<std::string>("bundleHash")};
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

void frontend_freshness_note_auto_reload_flag(CommandInvocation& invocation, const CommandArgs& args) {
  if (invocation.context.app) {
    frontend_freshness::app_freshness(*invocation.context.app).note_auto_reload_flag(args.get<bool>("enabled"));
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
