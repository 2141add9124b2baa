#include "auth/auth_refresh_http.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"
#include "net/http_status.hpp"

namespace corvane::auth::auth_refresh_http {
namespace {

constexpr std::string_view kGrantTarget = "corvane_connector_core::auth";
// The HTTP client counts its limit in whole milliseconds and may end the send a fraction of one
// before the same limit has passed on our clock.
constexpr auto kClientLimitSlack = std::chrono::milliseconds(10);

// Cancels the request when no answer head has come within the limit: the send bound,
// apart from the client's own limit on the whole exchange.
class SendBound {
 public:
  SendBound(std::chrono::seconds limit, std::shared_ptr<CancellationToken> cancellation)
      : watchdog_([this, limit, cancellation](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (woken_.wait_for(lock, stop, limit, [this] { return head_arrived_; })) return;
          if (stop.stop_requested()) return;
          expired_.store(true);
          cancellation->cancel();
        }) {}

  void head_arrived() {
    {
      std::lock_guard lock(mutex_);
      head_arrived_ = true;
    }
    woken_.notify_all();
  }
  // Stops the watchdog; afterwards `expired` no longer changes.
  void finish() {
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
  }
  bool expired() const { return expired_.load(); }
  bool saw_head() {
    std::lock_guard lock(mutex_);
    return head_arrived_;
  }

 private:
  std::mutex mutex_;  // guards head_arrived_
  std::condition_variable_any woken_;
  bool head_arrived_ = false;
  std::atomic<bool> expired_{false};
  std::jthread watchdog_;  // last: it starts once everything above stands
};

std::string status_text(int status) { return fmt::format("{} {}", status, http_status::reason_phrase(status)); }

}  // namespace

Result<RefreshedTokens> refresh_access_token_http(std::string_view refresh_token, const RefreshGrantHooks& hooks,
                                                  const auth_endpoint::RefreshGrantSettings& settings) {
  const std::string old_fp = hooks.fingerprint(refresh_token);
  CORVANE_LOG_INFO(kGrantTarget, "[Auth:lifecycle] daemon refresh attempt old_fp={}", old_fp);
  const std::string url = settings.origin + auth_endpoint::kRefreshGrantPath;

  if (!settings.apikey) {
    return fail(fmt::format("refresh client build failed: no API key for the authentication service ({} is not set)",
                            auth_endpoint::kAuthApikeyVariable));
  }
  // The body is JSON text; a token that is no UTF-8 cannot be written into it unchanged.
  if (!utf8::is_valid_utf8(refresh_token)) return fail("refresh client build failed: refresh token is not UTF-8");

  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = url;
  request.headers = {{"apikey", *settings.apikey}, {"Content-Type", "application/json"}};
  request.body = nlohmann::json{{"refresh_token", refresh_token}}.dump();
  request.total_timeout = settings.timeout;
  request.cancellation = std::make_shared<CancellationToken>();

  SendBound bound(settings.timeout, request.cancellation);
  request.on_head = [&bound](const HttpResponse&) {
    bound.head_arrived();
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto sent = HttpClient().send(std::move(request));
  bound.finish();
  // The client's own limit equals the bound and may fire first; a limit that passed without an
  // answer head is the bound's time-out either way, and callers free the refresh slot on its text.
  const auto waited = std::chrono::steady_clock::now() - started;
  const bool limit_passed_headless = !sent && !bound.saw_head() && waited >= settings.timeout - kClientLimitSlack;
  if (bound.expired() || limit_passed_headless) {
    return fail(fmt::format("refresh timed out after {}s", settings.timeout.count()));
  }
  if (!sent) return fail(fmt::format("refresh request failed: {}", sent.error().message));

  const HttpResponse& response = *sent;
  if (!response.is_success()) {
    const std::string status = status_text(response.status);
    CORVANE_LOG_WARN(kGrantTarget, "[Auth:lifecycle] daemon refresh failed old_fp={} status={} error={}", old_fp,
                     status, response.body);
    if (hooks.on_refused) hooks.on_refused(old_fp, response.body);
    return fail(fmt::format("refresh failed ({}): {}", status, response.body));
  }

  auto tokens = parse_refresh_response(response.body, refresh_token, hooks.is_valid_refresh_token);
  if (!tokens) return tokens;
  const bool token_changed = tokens->refresh_token != refresh_token;
  CORVANE_LOG_INFO(kGrantTarget, "[Auth:lifecycle] daemon refresh API ok old_fp={} new_fp={} token_changed={}", old_fp,
                   hooks.fingerprint(tokens->refresh_token), token_changed);
  return tokens;
}

}  // namespace corvane::auth::auth_refresh_http
