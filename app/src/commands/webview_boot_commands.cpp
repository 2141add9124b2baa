#include "boot/boot_supervision.hpp"
#include "boot/bundle_identity.hpp"
#include "command_args.hpp"
#include "commands/command_bodies.hpp"

namespace corvane::app::commands {

void webview_report_bundle_sha(CommandInvocation& invocation) {
  Result<std::string> url = required_arg<std::string>(invocation, "url");
  if (!url) return invocation.answer.reject(url.error().message);
  Result<std::string> sha = required_arg<std::string>(invocation, "sha");
  if (!sha) return invocation.answer.reject(sha.error().message);
  Result<std::optional<std::string>> bundle_hash = optional_arg<std::string>(invocation, "bundleHash");
  if (!bundle_hash) return invocation.answer.reject(bundle_hash.error().message);
  const bundle_identity::BundleIdentityReport report{std::move(*url), std::move(*sha), std::move(*bundle_hash)};
  if (bundle_identity::proves_scripts_ran(report.sha)) boot_supervision::note_bundle_identity_reported();
  bundle_identity::log_bundle_identity(report);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
