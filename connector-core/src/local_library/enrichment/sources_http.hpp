#pragma once
// Where the outside sources live and how they are asked: the configured origins (https only;
// a test's handle may let loopback http through), one request with redirects followed by hand
// and re-checked at every hop, body caps, and the retry policy the job kinds share.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::local::interactive {
struct InteractiveMode;
}

namespace corvane::local_library::enrichment {

inline constexpr std::size_t kMaxJsonBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxImageBodyBytes = 16 * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;

inline constexpr std::string_view kMirrorUserAgent = "Corvane-Connector/11.0";
inline constexpr std::string_view kSourcesUserAgent = "Corvane/1.0 (corvane.app)";
inline constexpr std::string_view kWikiUserAgent = "Corvane/1.0 (https://corvane.app)";

// How long one send may take, and the wait before the first resend (the second waits twice as
// long).
struct SourceRequestTimings {
  std::chrono::milliseconds time_limit{12'000};
  std::chrono::milliseconds first_resend_wait{2'000};
};

// How the jobs of one library handle ask the outside sources. A program keeps the defaults; a
// test points its handle at fake sources.
struct SourceAccess {
  SourceRequestTimings timings;
  // Plain http to loopback hosts is let through (a test's fake sources).
  bool loopback_http = false;
  // The one plain-http origin ("http://127.0.0.1:PORT") covers are also fetched from (a test's
  // fake cover host; see cover_download.hpp).
  std::optional<std::string> cover_test_origin;
};

// The access of one handle: read by its jobs as each starts, changed by a test between them.
class SourceAccessSetting {
 public:
  SourceAccess get() const {
    std::lock_guard lock(mutex_);
    return access_;
  }
  void set(SourceAccess access) {
    std::lock_guard lock(mutex_);
    access_ = std::move(access);
  }

 private:
  mutable std::mutex mutex_;  // guards access_
  SourceAccess access_;
};

// Each from its setting: CORVANE_API_ORIGIN (the metadata mirror), CORVANE_COVER_ART_ORIGIN,
// CORVANE_CATALOG_SEARCH_ORIGIN, CORVANE_WIKI_ORIGIN; the catalogue-search application id from
// CORVANE_CATALOG_APP_ID (nine digits, `kDefaultCatalogAppId` when unset).
inline constexpr std::string_view kDefaultCatalogAppId = "402768913";
struct SourceEndpoints {
  std::string mirror_search_base;  // ".../api/mirror/search"
  std::string cover_art_release_base;  // ".../release"
  std::string catalog_search_url;  // ".../api.json/0.2/catalog/search"
  std::string wiki_summary_base;   // ".../api/rest_v1/page/summary"
  std::optional<std::string> catalog_app_id;
};
SourceEndpoints source_endpoints();

// Https, or plain http to a loopback host where `access` lets it through.
Status check_source_url(std::string_view url, const SourceAccess& access);

struct SourceRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::size_t max_body_bytes = kMaxJsonBodyBytes;
};

struct SourceResponse {
  int status = 0;
  std::string final_url;
  std::string body;
  std::optional<std::chrono::seconds> retry_after;
  // "404 Not Found"
  std::string status_text() const;
  bool is_success() const { return status >= 200 && status < 300; }
};

// One send with redirects followed (at most five, each target checked like the first), within
// the time limit of `access`. A transport failure's text keeps the client's classified phrase.
// A stop cancels the request in flight and answers the stopped error.
Result<SourceResponse> send_source_request(const SourceRequest& request, const SourceAccess& access,
                                           const std::stop_token& stop);

// Throttle, send; a time-out, a connection failure, a 5xx or a 429 is sent again after 2 s,
// then 4 s (the timings' first resend wait, then twice that; longer when the answer asks for it with Retry-After); at most three sends. Any
// other answer, and the answer of the third send, is returned. Failures read "request: ...".
// A stop during the throttle, a send or a wait before a resend ends it at once with the stopped
// error.
// The throttle stretches the gap while `user` works in the web view of the job's catalogue.
Result<SourceResponse> http_get_with_retry(local::interactive::InteractiveMode& user, const SourceRequest& request,
                                           const SourceAccess& access, const std::stop_token& stop);

bool is_retryable_transport_error(std::string_view text);

}  // namespace corvane::local_library::enrichment
