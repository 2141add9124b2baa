#include "auth/api_hostname_webview.hpp"

#include <nlohmann/json.hpp>

#include "auth/api_hostname.hpp"
#include "logging/logging.hpp"

namespace corvane::api_hostname::webview {
namespace {

constexpr std::string_view kWebviewTarget = "corvane_connector_core::api_hostname";
constexpr std::string_view kMessagePlaceholder = "__CORVANE_ISP_FILTER_MSG__";
constexpr std::string_view kPrimaryPlaceholder = "__CORVANE_PRIMARY_API_HOST__";
constexpr std::string_view kAlternatePlaceholder = "__CORVANE_ALTERNATE_API_HOST__";

constexpr std::string_view kScriptTemplate = R"JS((function () {
  if (window.__corvaneApiHostnameFallbackInstalled === true) return;
  window.__corvaneApiHostnameFallbackInstalled = true;
  if (typeof window.fetch !== 'function') return;
  var PRIMARY_HOST = __CORVANE_PRIMARY_API_HOST__;
  var FALLBACK_HOST = __CORVANE_ALTERNATE_API_HOST__;
  var MESSAGE = __CORVANE_ISP_FILTER_MSG__;
  var originalFetch = window.fetch.bind(window);
  function urlOf(input) {
    if (typeof input === 'string') return input;
    if (input && typeof input.url === 'string') return input.url;
    return String(input);
  }
  function isAuthUrl(url) {
    return url.indexOf(PRIMARY_HOST) !== -1 && url.indexOf('/api/auth/') !== -1;
  }
  function rewrite(input) {
    var url = urlOf(input).split(PRIMARY_HOST).join(FALLBACK_HOST);
    if (typeof Request !== 'undefined' && input instanceof Request) return new Request(url, input);
    if (typeof input === 'string' || input instanceof URL) return url;
    return input;
  }
  function showBanner() {
    if (document.getElementById('corvane-isp-filter-banner')) return;
    var banner = document.createElement('div');
    banner.id = 'corvane-isp-filter-banner';
    banner.setAttribute('role', 'alert');
    banner.textContent = MESSAGE;
    banner.style.cssText = 'display:block;position:fixed;left:16px;right:16px;bottom:16px;padding:14px 16px;' +
      'border-radius:10px;background:#3b2a12;color:#f4e6c8;' +
      'font:15px/1.4 -apple-system,system-ui,sans-serif;box-shadow:0 6px 24px rgba(0,0,0,0.35);' +
      'z-index:2147483647;';
    (document.body || document.documentElement).appendChild(banner);
  }
  window.fetch = function (input, init) {
    var url = urlOf(input);
    var auth = isAuthUrl(url);
    if (auth && window.__corvaneApiFallbackLatched === true) return originalFetch(rewrite(input), init);
    var retryInput = auth ? rewrite(input) : null;
    // A request sent to the primary host before the latch is retried even when another one
    // latched while it was under way: it never tried the alternate host.
    return originalFetch(input, init).catch(function (firstError) {
      if (!auth) throw firstError;
      return originalFetch(retryInput, init).then(function (response) {
        window.__corvaneApiFallbackLatched = true;
        showBanner();
        return response;
      }, function () { throw firstError; });
    });
  };
})();)JS";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::string api_hostname_fallback_script(std::string_view primary_host, std::string_view alternate_host) {
  std::string script(kScriptTemplate);
  replace_all(script, kPrimaryPlaceholder, js_string(primary_host));
  replace_all(script, kAlternatePlaceholder, js_string(alternate_host));
  replace_all(script, kMessagePlaceholder, js_string(kIspFilterUserMessage));
  return script;
}

void inject_api_hostname_fallback_script(const std::function<Status(std::string_view script)>& evaluate) {
  const std::string primary = primary_api_host();
  const std::string alternate = alternate_api_host();
  const Status evaluated = evaluate(api_hostname_fallback_script(primary, alternate));
  if (!evaluated) {
    CORVANE_LOG_WARN(kWebviewTarget, "[ApiHostname] fallback hook eval failed: {}", evaluated.error().message);
    return;
  }
  CORVANE_LOG_INFO(kWebviewTarget, "[ApiHostname] auth fallback hook installed (primary={} fallback={})", primary,
                   alternate);
}

}  // namespace corvane::api_hostname::webview
