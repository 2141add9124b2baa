#include "common/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/ascii.hpp"
#include "common/http_kept_connections.hpp"
#include "common/net_errors.hpp"
#include "lib/curl/curl.hpp"

namespace corvane {

void CancellationToken::cancel() {
  std::vector<std::function<void()>> to_wake;
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    for (auto& entry : wakers_) to_wake.push_back(entry.second);
  }
  for (auto& wake : to_wake) wake();
}

std::uint64_t CancellationToken::add_waker(std::function<void()> wake) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    wakers_.emplace_back(id, wake);
  }
  if (is_cancelled()) wake();
  return id;
}

void CancellationToken::remove_waker(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(wakers_, [id](const auto& entry) { return entry.first == id; });
}

namespace {

// The scheme of an absolute URL, or nothing for a relative one.
std::optional<std::string> url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  return ascii::lower(url.substr(0, colon));
}

Error cancelled_error() { return Error(std::string(kHttpCancelledText)); }

Status check_headers(const std::vector<HttpHeader>& headers) {
  // A line break in a header would smuggle a second header or a second request. One pass over
  // the bytes: find_first_of searches its set once per byte, on every request.
  const auto is_line_break = [](char c) { return c == '\r' || c == '\n'; };
  for (const auto& header : headers) {
    bool valid = !header.name.empty();
    for (const char c : header.name) valid = valid && !is_line_break(c) && c != ':' && c != ' ';
    for (const char c : header.value) valid = valid && !is_line_break(c);
    if (!valid) return fail(net_errors::builder_error("invalid header"));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (ascii::iequals(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

Result<HttpResponse> HttpClient::send(HttpRequest request) const {
  if (request.connect_timeout.count() == 0) request.connect_timeout = defaults_.connect_timeout;
  if (request.total_timeout.count() == 0) request.total_timeout = defaults_.total_timeout;
  if (request.max_redirects == 0) request.max_redirects = defaults_.max_redirects;

  // A renderer's control URL (plain HTTP to an address) is known good by its own parse.
  std::optional<http_wire::PlainHttpTarget> kept_target;
  if (request.keep_connection && request.max_redirects == 0 && !request.judge_connection) {
    kept_target = http_wire::plain_http_target(request.url);
  }
  if (!kept_target) {
    const auto scheme = url_scheme(request.url);
    if (!scheme) return fail(net_errors::builder_error(net_errors::kRelativeUrlWithoutBase));
    if (*scheme != "http" && *scheme != "https") {
      return fail(net_errors::builder_error("URL scheme is not allowed"));
    }
  }
  if (request.cancellation && request.cancellation->is_cancelled()) return cancelled_error();
  if (const auto invalid = check_headers(request.headers); !invalid) return std::move(invalid).error();
  if (kept_target) return http_wire::send_over_kept_connection(*kept_target, request, defaults_.user_agent);

  curl::TransferSpec spec;
  spec.method = request.method == HttpMethod::get                ? curl::Method::get
                : request.method == HttpMethod::head             ? curl::Method::head
                : request.method == HttpMethod::delete_with_body ? curl::Method::delete_with_body
                                                                 : curl::Method::post;
  spec.url = request.url;
  for (const auto& header : request.headers) {
    spec.header_lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // libcurl would otherwise hold a POST body back waiting for "100 Continue".
  if (request.method == HttpMethod::post || request.method == HttpMethod::delete_with_body) {
    spec.header_lines.emplace_back("Expect:");
  }
  spec.body = request.body;
  spec.connect_timeout = request.connect_timeout;
  spec.total_timeout = request.total_timeout;
  spec.max_redirects = request.max_redirects;
  spec.max_body_bytes = request.max_response_bytes;
  spec.user_agent = defaults_.user_agent;
  spec.keep_connection = request.keep_connection;
  if (request.judge_connection) {
    spec.judge_connection = [&judge = request.judge_connection](const curl::ConnectTarget& target) {
      return judge(HttpConnectTarget{target.host, target.address, target.port});
    };
  }

  HttpResponse response;
  // Answers carry a handful of headers: one allocation up front instead of one per growth.
  response.headers.reserve(16);
  curl::TransferHooks hooks;
  hooks.on_body = [&](std::string_view chunk) {
    if (request.on_body_chunk) return request.on_body_chunk(chunk);
    response.body.append(chunk);
    return true;
  };
  hooks.on_header_line = [&](std::string_view line) {
    // Each answer of a redirect chain (and an interim 100 Continue) starts a fresh header set.
    if (line.starts_with("HTTP/")) {
      response.headers.clear();
      return;
    }
    if (!request.wants_headers) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response.headers.push_back(
        HttpHeader{std::string(ascii::trim(line.substr(0, colon), ascii::kBlankAndLineBreaks)),
                   std::string(ascii::trim(line.substr(colon + 1), ascii::kBlankAndLineBreaks))});
  };
  hooks.on_head = [&](int status, std::string_view effective_url) {
    response.status = status;
    response.effective_url = std::string(effective_url);
    return !request.on_head || request.on_head(response);
  };
  if (request.cancellation) {
    const auto token = request.cancellation;
    hooks.should_stop = [token] { return token->is_cancelled(); };
    hooks.register_wakeup = [token](std::function<void()> wake) -> std::function<void()> {
      const auto id = token->add_waker(std::move(wake));
      return [token, id] { token->remove_waker(id); };
    };
  }

  auto outcome = curl::perform(spec, hooks);
  if (outcome.body_too_large) return Error(std::string(kHttpBodyTooLargeText));
  if (outcome.stopped) return cancelled_error();
  if (outcome.refused) return std::move(*outcome.refused);
  if (!outcome.ok) return curl::classify_failure(outcome.failure, request.url);
  response.status = outcome.status;
  response.effective_url = std::move(outcome.effective_url);
  return response;
}

Result<HttpResponse> HttpClient::get(std::string url, std::vector<HttpHeader> headers) const {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(std::move(request));
}

Result<HttpResponse> HttpClient::head(std::string url, std::vector<HttpHeader> headers) const {
  HttpRequest request;
  request.method = HttpMethod::head;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(std::move(request));
}

Result<HttpResponse> HttpClient::post(std::string url, std::string body,
                                      std::vector<HttpHeader> headers) const {
  HttpRequest request;
  request.method = HttpMethod::post;
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return send(std::move(request));
}

}  // namespace corvane
