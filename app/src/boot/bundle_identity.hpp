#pragma once
// The page's report of which web bundle it runs: a script evaluated after each finished load of
// a shell page asks the page for its bundle commit id and tree hash and sends them back through
// `webview_report_bundle_sha`. A page that reports a commit id has run its scripts.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::bundle_identity {

struct BundleIdentityReport {
  std::string url;
  std::string sha;
  std::optional<std::string> bundle_hash;
};

// Reads the bundle globals and invokes `webview_report_bundle_sha`; silent on any failure.
std::string_view bundle_identity_report_script();

// A non-empty commit id other than "unknown" (in any case) proves that the page's scripts ran.
bool proves_scripts_ran(std::string_view sha);

// "[WebView] loaded url=… web_bundle_sha=… web_bundle_hash=…", empty values shown as "unknown".
std::string loaded_message(const BundleIdentityReport& report);

// Logs the report and writes its beacon.
void log_bundle_identity(const BundleIdentityReport& report);

}  // namespace corvane::bundle_identity
