#include "boot/bundle_identity.hpp"

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::bundle_identity {
namespace {

constexpr std::string_view kIdentityTarget = "corvane_connector::webview_cache";

constexpr std::string_view kReportScript = R"JS((function(){try{
function text(v){return (typeof v==='string'&&v.length>0)?v:'';}
var sha=text(window.__CORVANE_WEB_BUNDLE_SHA__)||text(window.__GIT_SHA__)||text(window.__GIT_HASH__);
var hash=text(window.__CORVANE_BUNDLE_HASH__)||null;
var ipc=window.__CORVANE_IPC__;if(!ipc||typeof ipc.invoke!=='function')return;
var url='';try{url=String(window.location&&window.location.href||'');}catch(e){}
var sent=ipc.invoke('webview_report_bundle_sha',{url:url,sha:sha,bundleHash:hash});
if(sent&&typeof sent.catch==='function')sent.catch(function(){});
}catch(e){}})();)JS";

std::string shown(std::string_view value) { return value.empty() ? "unknown" : std::string(value); }

}  // namespace

std::string_view bundle_identity_report_script() { return kReportScript; }

bool proves_scripts_ran(std::string_view sha) { return !sha.empty() && !ascii::iequals(sha, "unknown"); }

std::string loaded_message(const BundleIdentityReport& report) {
  return "[WebView] loaded url=" + report.url + " web_bundle_sha=" + shown(report.sha) +
         " web_bundle_hash=" + shown(report.bundle_hash.value_or(""));
}

void log_bundle_identity(const BundleIdentityReport& report) {
  const std::string message = loaded_message(report);
  CORVANE_LOG_INFO(kIdentityTarget, "{}", message);
  diagnostic_log::log("info", "system", message,
                      nlohmann::json{{"url", report.url},
                                     {"web_bundle_sha", report.sha},
                                     {"web_bundle_hash", report.bundle_hash ? nlohmann::json(*report.bundle_hash)
                                                                            : nlohmann::json(nullptr)}});
}

}  // namespace corvane::bundle_identity
