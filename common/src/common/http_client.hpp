#pragma once
// The project's one HTTP client. Blocking: callers run it on the blocking pool. Every
// failure is an Error whose text carries the classification phrase of the network error
// table ("timed out", "connection refused", "dns error", ...), so retry and back-off rules
// can branch on it whatever libcurl says underneath.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane {

// Cancels requests from another thread. One token may serve several requests; once
// cancelled it stays cancelled.
class CancellationToken {
 public:
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs `wake` on cancel (at once when already cancelled) until the returned id is
  // removed; used by the client to interrupt a wait in progress.
  std::uint64_t add_waker(std::function<void()> wake);
  void remove_waker(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards wakers_ and next_id_
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_;
  std::uint64_t next_id_ = 1;
};

// `delete_with_body`: a DELETE that carries `body` like a POST.
enum class HttpMethod { get, post, head, delete_with_body };

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// One address a request is about to connect to.
struct HttpConnectTarget {
  std::string_view host;     // of the URL being fetched (an IPv6 address in brackets)
  std::string_view address;  // the address literal the host resolved to
  std::uint16_t port = 0;
};

// Says whether a request may connect to an address; an error refuses it.
using HttpConnectJudge = std::function<Status(const HttpConnectTarget&)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent for POST

  // Zero means no limit of that kind.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};

  // 0: redirects are not followed and a 3xx answer is returned as it is.
  int max_redirects = 0;

  // Larger answers fail with "response body too large" instead of filling memory; the cap
  // holds for streamed bodies too. 0: no cap (long streams).
  std::size_t max_response_bytes = 16 * 1024 * 1024;

  // When set, body bytes go to this callback as they arrive instead of into the response;
  // returning false stops the transfer (the request then fails as cancelled).
  std::function<bool(std::string_view chunk)> on_body_chunk;

  // When set, runs once with the final answer's status, headers and URL (after redirects)
  // before its first body chunk, so a relay can answer its own client before the body ends;
  // the body of the given response is empty. Returning false stops the transfer (the
  // request then fails as cancelled).
  std::function<bool(const struct HttpResponse& head)> on_head;

  std::shared_ptr<CancellationToken> cancellation;

  // Leaves the connection open for the next request to the same host and port, which then
  // skips the connect (and the peer's accept). For peers the program talks to again and again,
  // such as a renderer's control endpoint. Plain HTTP to an address (a renderer) goes over the
  // client's own kept connections, one per peer shared by all threads; other URLs keep theirs
  // per calling thread.
  bool keep_connection = false;

  // The answer's headers are copied into the response (and the response given to on_head). A
  // caller that reads only the status and the body clears this: its response then has none.
  bool wants_headers = true;

  // Sending the request twice does no harm (a query). A kept connection that fails without an
  // answer after the request went out is then replaced and the request sent again; other
  // requests are sent again only where the peer cannot have read them. GET and HEAD always are.
  bool safe_to_resend = false;

  // When set, judges every address the request is about to connect to: its URL's and each
  // redirect's, every address a name resolves to, at the connect itself (so a name that
  // resolves differently later cannot slip past). A refused address is never connected to;
  // a request left with no address fails with the judge's first error. Such a request goes
  // straight to the peer, never through a proxy the environment names, over connections of
  // its own (keep_connection is ignored), so whatever it reads came from a judged address.
  HttpConnectJudge judge_connection;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in received order
  std::string body;                 // empty when streamed through on_body_chunk
  std::string effective_url;        // after redirects

  bool is_success() const { return status >= 200 && status < 300; }
  // First header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Texts of failures the client itself decides (the classified network phrases come from
// the network error table).
inline constexpr std::string_view kHttpCancelledText = "request cancelled";
inline constexpr std::string_view kHttpBodyTooLargeText = "response body too large";

// Blocking HTTP/1.1 client: libcurl with TLS through OpenSSL, and for kept plain-HTTP
// connections to an address a transport of its own that skips libcurl's set-up of every
// transfer and reads renderers' loose answers. Cheap to build: kept connections belong to the
// process, not to a client, so clients may be built per call or per sweep.
class HttpClient {
 public:
  struct Defaults {
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    int max_redirects = 0;
    std::string user_agent = "Corvane/" CORVANE_VERSION;
  };

  HttpClient() = default;
  explicit HttpClient(Defaults defaults) : defaults_(std::move(defaults)) {}

  // Zero timeouts and redirect counts of the request take the client's defaults.
  Result<HttpResponse> send(HttpRequest request) const;

  Result<HttpResponse> get(std::string url, std::vector<HttpHeader> headers = {}) const;
  Result<HttpResponse> head(std::string url, std::vector<HttpHeader> headers = {}) const;
  Result<HttpResponse> post(std::string url, std::string body,
                            std::vector<HttpHeader> headers = {}) const;

 private:
  Defaults defaults_;
};

}  // namespace corvane
