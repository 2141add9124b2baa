#include "local_library/enrichment/sources_http.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/net_errors.hpp"
#include "local_library/enrichment/pacing.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "net/backend_origin.hpp"
#include "net/http_status.hpp"

namespace corvane::local_library::enrichment {
namespace {

std::string origin_setting(const char* variable, std::string_view fallback) {
  const char* configured = std::getenv(variable);
  std::string_view text = configured != nullptr ? std::string_view(configured) : fallback;
  text = ascii::trim(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text.empty() ? std::string(fallback) : std::string(text);
}

// The catalogue's application id; a value that is not nine digits leaves the catalogue unasked.
std::optional<std::string> app_id_setting() {
  const char* configured = std::getenv("CORVANE_CATALOG_APP_ID");
  const std::string_view text = ascii::trim(configured != nullptr ? std::string_view(configured) : kDefaultCatalogAppId);
  if (text.size() != 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(text);
}

bool is_loopback_host(const boost::urls::url_view& url) {
  const std::string host = url.host_address();
  if (host == "localhost" || host == "::1") return true;
  return url.host_type() == boost::urls::host_type::ipv4 && host.starts_with("127.");
}

std::optional<std::chrono::seconds> parse_retry_after(const HttpResponse& response) {
  const auto header = response.header("Retry-After");
  if (!header) return std::nullopt;
  const std::string_view text = ascii::trim(*header);
  if (text.empty() || text.size() > 6) return std::nullopt;
  long seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

SourceEndpoints source_endpoints() {
  SourceEndpoints endpoints;
  endpoints.mirror_search_base = backend_origin::api_origin() + "/api/mirror/search";
  endpoints.cover_art_release_base = origin_setting("CORVANE_COVER_ART_ORIGIN", "https://coverartarchive.org") + "/release";
  endpoints.catalog_search_url =
      origin_setting("CORVANE_CATALOG_SEARCH_ORIGIN", "https://www.qobuz.com") + "/api.json/0.2/catalog/search";
  endpoints.wiki_summary_base = origin_setting("CORVANE_WIKI_ORIGIN", "https://en.wikipedia.org") + "/api/rest_v1/page/summary";
  endpoints.catalog_app_id = app_id_setting();
  return endpoints;
}

Status check_source_url(std::string_view text, const SourceAccess& access) {
  auto parsed = boost::urls::parse_absolute_uri(ascii::trim(text));
  if (!parsed) return Error(std::string(net_errors::kInvalidUrl));
  if (ascii::iequals(parsed->scheme(), "https")) return {};
  if (ascii::iequals(parsed->scheme(), "http") && access.loopback_http && is_loopback_host(*parsed)) return {};
  return Error("refused: only https addresses are fetched");
}

std::string SourceResponse::status_text() const {
  return fmt::format("{} {}", status, http_status::reason_phrase(status));
}

Result<SourceResponse> send_source_request(const SourceRequest& request, const SourceAccess& access,
                                           const std::stop_token& stop) {
  // A request in flight ends at a stop rather than at its time limit.
  const auto cancellation = std::make_shared<CancellationToken>();
  const std::stop_callback cancel_on_stop(stop, [&cancellation] { cancellation->cancel(); });
  std::string url = request.url;
  const auto time_limit = access.timings.time_limit;
  for (int hop = 0;; ++hop) {
    if (stop.stop_requested()) return stopped_error();
    if (auto allowed = check_source_url(url, access); !allowed) return std::move(allowed).error();
    HttpRequest one;
    one.method = request.method;
    one.url = url;
    one.headers = request.headers;
    one.total_timeout = time_limit;
    one.connect_timeout = time_limit;
    one.max_redirects = 0;
    one.max_response_bytes = request.max_body_bytes;
    one.cancellation = cancellation;
    auto response = HttpClient().send(std::move(one));
    if (stop.stop_requested()) return stopped_error();
    if (!response) return std::move(response).error();
    const bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                          response->status == 307 || response->status == 308;
    const auto location = response->header("Location");
    if (redirect && location && hop < kMaxRedirects) {
      auto base = boost::urls::parse_absolute_uri(url);
      auto reference = boost::urls::parse_uri_reference(*location);
      boost::urls::url next;
      if (!base || !reference || !boost::urls::resolve(*base, *reference, next)) {
        return Error(fmt::format("{}: invalid location", net_errors::kRedirectError));
      }
      url = std::string(next.buffer());
      continue;
    }
    SourceResponse answer;
    answer.status = response->status;
    answer.final_url = url;
    answer.body = std::move(response->body);
    answer.retry_after = parse_retry_after(*response);
    return answer;
  }
}

bool is_retryable_transport_error(std::string_view text) {
  return text.find(net_errors::kTimedOut) != std::string_view::npos ||
         text.find(net_errors::kConnectionRefused) != std::string_view::npos ||
         text.find(net_errors::kConnectionReset) != std::string_view::npos ||
         text.find(net_errors::kDnsError) != std::string_view::npos ||
         text.find(net_errors::kErrorSendingRequest) != std::string_view::npos;
}

Result<SourceResponse> http_get_with_retry(local::interactive::InteractiveMode& user, const SourceRequest& request,
                                           const SourceAccess& access, const std::stop_token& stop) {
  const auto first_wait = access.timings.first_resend_wait;
  for (int retry = 0;; ++retry) {
    if (auto released = throttle_enrichment(user, stop); !released) return std::move(released).error();
    auto response = send_source_request(request, access, stop);
    if (!response && is_stopped(response.error())) return std::move(response).error();
    std::chrono::milliseconds wait = first_wait * (1 << retry);
    if (!response) {
      const std::string text = response.error().message;
      if (retry < 2 && is_retryable_transport_error(text)) {
        if (!sleep_unless_stopped(stop, wait)) return stopped_error();
        continue;
      }
      return Error("request: " + text);
    }
    const bool rate_limited = response->status == 429 || (response->status == 503 && response->retry_after);
    if (rate_limited) note_rate_limited(response->retry_after);
    if (retry < 2 && (response->status >= 500 || response->status == 429) && response->status <= 599) {
      if (response->retry_after) wait = std::max(wait, std::min<std::chrono::milliseconds>(*response->retry_after, kMaxRetryAfterWait));
      if (!sleep_unless_stopped(stop, wait)) return stopped_error();
      continue;
    }
    return response;
  }
}

}  // namespace corvane::local_library::enrichment
