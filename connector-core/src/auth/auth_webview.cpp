#include "auth/auth_webview.hpp"

#include "logging/logging.hpp"

namespace corvane::auth_webview {
namespace {

constexpr std::string_view kRotationTarget = "corvane_connector_core::auth_webview";

constexpr std::string_view kRotationScript = R"JS((function () {
  if (window.__corvaneAuthDaemonRefreshInstalled === true) return;
  window.__corvaneAuthDaemonRefreshInstalled = true;
  var STORAGE_KEY = 'corvane_auth';
  function readRecord() {
    try {
      var parsed = JSON.parse(window.localStorage.getItem(STORAGE_KEY) || '{}');
      return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
    } catch (e) { return {}; }
  }
  function methodOf(input, init) {
    if (init && typeof init.method === 'string') return init.method;
    if (input && typeof input === 'object' && typeof input.method === 'string') return input.method;
    return 'GET';
  }
  function urlOf(input) {
    if (typeof input === 'string') return input;
    if (input && typeof input.url === 'string') return input.url;
    return String(input);
  }
  function isRefreshRequest(input, init) {
    if (methodOf(input, init).toUpperCase() !== 'POST') return false;
    var url = urlOf(input);
    return url.indexOf('/api/auth/refresh') !== -1 || url.indexOf('grant_type=refresh_token') !== -1 ||
      url.indexOf('/auth/v1/token') !== -1;
  }
  function jsonResponse(status, body) {
    return new Response(JSON.stringify(body), { status: status, headers: { 'Content-Type': 'application/json' } });
  }
  function askApplication() {
    var ipc = window.__CORVANE_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.resolve(null);
    return ipc.invoke('ensure_fresh_token', {}).catch(function (error) {
      console.warn('[Auth:lifecycle] ensure_fresh_token failed:', error);
      return null;
    });
  }
  function answerRefresh() {
    return askApplication().then(function (answer) {
      if (answer && typeof answer === 'object' && answer.access_token) {
        var old = readRecord();
        var record = Object.assign({}, old, {
          accessToken: answer.access_token,
          refreshToken: answer.refresh_token !== undefined ? answer.refresh_token : old.refreshToken,
          user: old.user !== undefined ? old.user : {}
        });
        try { window.localStorage.setItem(STORAGE_KEY, JSON.stringify(record)); } catch (e) {}
        window.dispatchEvent(new CustomEvent('corvane:token-refreshed', {
          detail: { accessToken: record.accessToken, refreshToken: record.refreshToken }
        }));
        return jsonResponse(200, {
          access_token: answer.access_token,
          refresh_token: answer.refresh_token,
          session: { access_token: answer.access_token, refresh_token: answer.refresh_token }
        });
      }
      return jsonResponse(401, {
        error: 'session_expired',
        error_code: answer && typeof answer === 'object' && answer.error ? answer.error : 'ensure_fresh_failed',
        trigger: 'auth_family_revoked',
        remote_access_affected: true,
        user_message: 'Sign in again to restore remote access',
        msg: 'Token refresh is owned by corvane-service'
      });
    });
  }
  window.addEventListener('session_expired', function () {
    console.log('[Auth:lifecycle] session expired \u2014 sign in required');
    try { window.localStorage.removeItem(STORAGE_KEY); } catch (e) {}
  });
  var ipc = window.__CORVANE_IPC__;
  if (ipc && typeof ipc.listen === 'function') {
    ipc.listen('session_expired', function (event) {
      window.dispatchEvent(new CustomEvent('session_expired', { detail: event && event.payload }));
    });
  }
  if (typeof window.fetch !== 'function') return;
  var originalFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    if (!isRefreshRequest(input, init)) return originalFetch(input, init);
    return answerRefresh();
  };
})();)JS";

}  // namespace

std::string_view auth_rotation_script() { return kRotationScript; }

void inject_auth_rotation_script(const std::function<Status(std::string_view script)>& evaluate) {
  const Status evaluated = evaluate(kRotationScript);
  if (!evaluated) {
    CORVANE_LOG_WARN(kRotationTarget, "[Auth:lifecycle] daemon refresh hook eval failed: {}",
                     evaluated.error().message);
    return;
  }
  CORVANE_LOG_INFO(kRotationTarget, "[Auth:lifecycle] daemon-only refresh hook installed in WebView");
}

}  // namespace corvane::auth_webview
