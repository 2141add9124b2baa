// The page's reports about its own boot: its first paint, the bundle it runs, and the user's
// opt-in to automatic front-end reloads.
#include <nlohmann/json.hpp>

#include "boot/boot_supervision.hpp"
#include "boot/frontend_freshness_loops.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kBundleReportTarget = "corvane_connector::webview_cache";

}  // namespace

void webview_report_boot_paint(CommandInvocation& invocation) {
  Result<std::string> reason = required_arg<std::string>(invocation, "reason");
  if (!reason) return invocation.answer.reject(reason.error().message);
  Result<std::optional<nlohmann::json>> data = optional_arg<nlohmann::json>(invocation, "data");
  if (!data) return invocation.answer.reject(data.error().message);
  if (const auto supervisor = boot_supervision::running_supervisor()) {
    supervisor->webview_report_boot_paint(*reason, *data ? &**data : nullptr);
  }
  invocation.answer.resolve(nullptr);
}

void webview_report_bundle_sha(CommandInvocation& invocation) {
  std::string url;
  std::string sha;
  std::optional<std::string> bundle_hash;
  ArgReader reader(invocation);
  reader.required("url", url).required("sha", sha).optional("bundleHash", bundle_hash);
  if (reader.error()) return invocation.answer.reject(reader.error()->message);
  // An empty hash still asks for a freshness decision; only an absent one does not.
  if (bundle_hash) frontend_freshness::note_reported_bundle_hash(invocation.context.runtime.get(), *bundle_hash);
  const std::string shown_sha = sha.empty() ? "unknown" : sha;
  const std::string shown_hash = bundle_hash && !bundle_hash->empty() ? *bundle_hash : "unknown";
  const std::string message = "[WebView] loaded url=" + url + " web_bundle_sha=" + shown_sha + " web_bundle_hash=" + shown_hash;
  CORVANE_LOG_INFO(kBundleReportTarget, "{}", message);
  diagnostic_log::log("info", "system", message,
                      nlohmann::json{{"url", url},
                                     {"web_bundle_sha", sha},
                                     {"web_bundle_hash", bundle_hash ? nlohmann::json(*bundle_hash) : nlohmann::json(nullptr)}});
  invocation.answer.resolve(nullptr);
}

void frontend_freshness_note_auto_reload_flag(CommandInvocation& invocation) {
  Result<bool> enabled = required_arg<bool>(invocation, "enabled");
  if (!enabled) return invocation.answer.reject(enabled.error().message);
  frontend_freshness::process_freshness().note_auto_reload_flag(*enabled);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
