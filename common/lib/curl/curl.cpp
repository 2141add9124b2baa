#include "lib/curl/curl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "common/net_errors.hpp"
#include "lib/curl/url.hpp"

namespace corvane::curl {

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

Easy::Easy() {
  ensure_global_init();
  handle_ = curl_easy_init();
}

Easy::Easy(Easy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Easy& Easy::operator=(Easy&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Easy::~Easy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

Multi::Multi() {
  ensure_global_init();
  handle_ = curl_multi_init();
}

Multi::~Multi() {
  if (handle_ != nullptr) curl_multi_cleanup(handle_);
}

void Multi::wakeup() const {
  if (handle_ != nullptr) curl_multi_wakeup(handle_);
}

HeaderList::~HeaderList() {
  if (list_ != nullptr) curl_slist_free_all(list_);
}

Status HeaderList::append(std::string_view line) {
  std::string text(line);
  curl_slist* grown = curl_slist_append(list_, text.c_str());
  if (grown == nullptr) return fail(net_errors::builder_error("out of memory for a header"));
  list_ = grown;
  return {};
}

namespace {

std::string_view phrase_for(const TransferFailure& failure) {
  switch (static_cast<CURLcode>(failure.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return net_errors::kDnsError;
    case CURLE_OPERATION_TIMEDOUT:
      return failure.connected ? net_errors::kTimedOut : net_errors::kConnectTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
      return net_errors::kTlsHandshake;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return net_errors::kInvalidUrl;
    case CURLE_COULDNT_CONNECT:
      if (failure.os_errno == ECONNREFUSED) return net_errors::kConnectionRefused;
      if (failure.os_errno == ECONNRESET) return net_errors::kConnectionReset;
      return net_errors::kErrorSendingRequest;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return net_errors::kEarlyEof;
    case CURLE_SEND_ERROR:
      if (failure.os_errno == EPIPE) return net_errors::kBrokenPipe;
      if (failure.os_errno == ECONNRESET) return net_errors::kConnectionReset;
      return net_errors::kErrorSendingRequest;
    case CURLE_RECV_ERROR:
      if (failure.os_errno == ECONNRESET) return net_errors::kConnectionReset;
      if (failure.os_errno == EPIPE) return net_errors::kBrokenPipe;
      return net_errors::kEarlyEof;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return net_errors::kBuilderError;
    default:
      return net_errors::kErrorSendingRequest;
  }
}

// libcurl tells a header line over its limit (CURL_MAX_HTTP_HEADER) as CURLE_OUT_OF_MEMORY,
// and a whole head over its limit as CURLE_RECV_ERROR: said as such, either reads as another
// failure. A real shortage of memory inside libcurl, before it reads an answer, is what else
// gives that code.
bool is_header_too_long(const TransferFailure& failure) {
  switch (static_cast<CURLcode>(failure.code)) {
    case CURLE_OUT_OF_MEMORY:
      return failure.connected && !failure.head_complete;
    case CURLE_RECV_ERROR:
      return failure.detail.starts_with("Too large response headers");
    default:
      return false;
  }
}

}  // namespace

namespace {

struct Progress {
  const TransferSpec* spec = nullptr;
  const TransferHooks* hooks = nullptr;
  CURL* handle = nullptr;
  std::size_t received = 0;
  bool body_too_large = false;
  bool stopped = false;
  bool head_reported = false;
};

// Body bytes only ever belong to the final answer (libcurl drops the bodies of redirects it
// follows), so the first of them marks the end of the final head.
bool report_head(Progress& progress) {
  if (progress.head_reported) return true;
  progress.head_reported = true;
  if (!progress.hooks->on_head) return true;
  long status = 0;
  curl_easy_getinfo(progress.handle, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(progress.handle, CURLINFO_EFFECTIVE_URL, &effective);
  return progress.hooks->on_head(static_cast<int>(status), effective != nullptr ? effective : "");
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const size_t length = size * count;
  if (!report_head(*progress)) {
    progress->stopped = true;
    return 0;
  }
  progress->received += length;
  if (progress->spec->max_body_bytes > 0 && progress->received > progress->spec->max_body_bytes) {
    progress->body_too_large = true;
    return 0;
  }
  if (progress->hooks->on_body && !progress->hooks->on_body(std::string_view(data, length))) {
    progress->stopped = true;
    return 0;
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (progress->hooks->on_header_line) progress->hooks->on_header_line(line);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(user);
  if (progress->hooks->should_stop && progress->hooks->should_stop()) {
    progress->stopped = true;
    return 1;
  }
  return 0;
}

bool should_stop(const TransferHooks& hooks) { return hooks.should_stop && hooks.should_stop(); }

struct Judging {
  const TransferSpec* spec = nullptr;
  CURL* handle = nullptr;
  std::optional<Error> refusal;  // the first one
};

// libcurl asks for every socket it connects, with the address it resolved: the address is
// judged here, at the connect itself, so no second resolution of the name can differ from it.
curl_socket_t open_judged_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* judging = static_cast<Judging*>(user);
  const auto refuse = [&](Error error) {
    if (!judging->refusal) judging->refusal = std::move(error);
    return CURL_SOCKET_BAD;
  };
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  const void* raw = nullptr;
  const bool to_peer = purpose == CURLSOCKTYPE_IPCXN;
  if (to_peer && address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
    raw = &v4->sin_addr;
    port = ntohs(v4->sin_port);
  } else if (to_peer && address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    raw = &v6->sin6_addr;
    port = ntohs(v6->sin6_port);
  }
  if (raw == nullptr || ::inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
    return refuse(Error("connection refused: not to an IPv4 or IPv6 address"));
  }
  // The URL being fetched: the first one, or the redirect's once libcurl follows it.
  char* effective = nullptr;
  curl_easy_getinfo(judging->handle, CURLINFO_EFFECTIVE_URL, &effective);
  const auto parts = parse_url(effective != nullptr ? effective : "");
  const std::string host = parts ? parts->host : std::string();
  if (Status verdict = judging->spec->judge_connection(ConnectTarget{host, text, port}); !verdict) {
    return refuse(std::move(verdict).error());
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Idle connections a thread keeps open, one per peer it talks to (a renderer's control port).
constexpr long kKeptConnectionsPerThread = 16;

// The connections a multi handle's cache holds outlive the transfers that opened them; one
// pair of handles per thread keeps them without a lock, and they close when the thread ends.
struct KeptHandles {
  KeptHandles() {
    if (multi) curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kKeptConnectionsPerThread);
  }
  Multi multi;
  Easy easy;
  bool in_use = false;  // a hook of a kept transfer that starts another gets handles of its own
};

KeptHandles& thread_kept_handles() {
  thread_local KeptHandles kept;
  return kept;
}

// The handles one transfer runs on: this thread's kept pair, or a pair of its own.
class TransferHandles {
 public:
  explicit TransferHandles(bool keep_connection) {
    if (keep_connection) {
      auto& kept = thread_kept_handles();
      if (!kept.in_use) {
        kept.in_use = true;
        kept_ = &kept;
        return;
      }
    }
    own_easy_.emplace();
    own_multi_.emplace();
  }
  ~TransferHandles() {
    if (kept_ == nullptr) return;
    // Nothing of this transfer (header list, error buffer) stays pointed to once it returns.
    if (kept_->easy) curl_easy_reset(kept_->easy.get());
    kept_->in_use = false;
  }
  TransferHandles(const TransferHandles&) = delete;
  TransferHandles& operator=(const TransferHandles&) = delete;

  const Easy& easy() const { return kept_ != nullptr ? kept_->easy : *own_easy_; }
  const Multi& multi() const { return kept_ != nullptr ? kept_->multi : *own_multi_; }

 private:
  KeptHandles* kept_ = nullptr;
  std::optional<Easy> own_easy_;
  std::optional<Multi> own_multi_;
};

}  // namespace

TransferOutcome perform(const TransferSpec& spec, const TransferHooks& hooks) {
  TransferOutcome outcome;
  const bool judged = static_cast<bool>(spec.judge_connection);
  const TransferHandles handles(spec.keep_connection && !judged);
  const Easy& easy = handles.easy();
  const Multi& multi = handles.multi();
  if (!easy || !multi) {
    outcome.failure.code = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  CURL* handle = easy.get();
  HeaderList header_list;
  for (const auto& line : spec.header_lines) {
    if (!header_list.append(line)) {
      outcome.failure.code = CURLE_OUT_OF_MEMORY;
      return outcome;
    }
  }

  Progress progress;
  progress.spec = &spec;
  progress.hooks = &hooks;
  progress.handle = handle;
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer still resolving its host ends at once: the resolver's thread is let go
  // to finish on its own instead of being waited for (a host that never resolves holds it for
  // the resolver's whole time-out).
  curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
  // As OpenSSL's own tools do, a CA bundle (SSL_CERT_FILE) or folder (SSL_CERT_DIR) named in
  // the environment replaces the built-in one; peer and host verification stay on.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder != nullptr && *folder != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, folder);
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  Judging judging;
  judging.spec = &spec;
  judging.handle = handle;
  if (judged) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_judged_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &judging);
    // Through a proxy, the address connected to would be the proxy's, and the judge would
    // never see the peer's.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
  if (!spec.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, spec.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &progress);
  if (spec.max_body_bytes > 0) {
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(spec.max_body_bytes));
  }
  if (spec.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.connect_timeout.count()));
  }
  if (spec.total_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.total_timeout.count()));
  }
  if (spec.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, spec.max_redirects);
  }
  switch (spec.method) {
    case Method::get:
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, spec.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
      break;
    case Method::delete_with_body:
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "DELETE");
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, spec.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
      break;
  }

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    outcome.failure.code = CURLE_OUT_OF_MEMORY;
    return outcome;
  }
  std::function<void()> withdraw_wakeup;
  if (hooks.register_wakeup) withdraw_wakeup = hooks.register_wakeup([&multi] { multi.wakeup(); });

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_SEND_ERROR;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (should_stop(hooks)) {
      progress.stopped = true;
      break;
    }
    // The bounded wait also bounds how late a stop is noticed should a wake-up be lost.
    curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
  }
  if (withdraw_wakeup) withdraw_wakeup();
  curl_multi_remove_handle(multi.get(), handle);

  outcome.stopped = progress.stopped;
  outcome.body_too_large = progress.body_too_large || result == CURLE_FILESIZE_EXCEEDED;
  if (outcome.stopped || outcome.body_too_large) return outcome;
  if (result != CURLE_OK) {
    outcome.refused = std::move(judging.refusal);
    outcome.failure.code = result;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &outcome.failure.os_errno);
    curl_off_t connect_time = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    outcome.failure.connected = connect_time > 0;
    outcome.failure.head_complete = progress.head_reported;
    outcome.failure.redirect_limit = spec.max_redirects;
    outcome.failure.detail = error_buffer;
    return outcome;
  }
  if (!report_head(progress)) {
    outcome.stopped = true;
    return outcome;
  }
  outcome.ok = true;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  outcome.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) outcome.effective_url = effective;
  return outcome;
}

Error classify_failure(const TransferFailure& failure, std::string_view url) {
  const auto code = static_cast<CURLcode>(failure.code);
  const std::string detail =
      failure.detail.empty() ? std::string(curl_easy_strerror(code)) : failure.detail;
  // The query is left out: signed URLs carry their tokens there.
  const std::string_view bare_url = url.substr(0, url.find('?'));
  // libcurl's error buffer keeps the first words written during the transfer, which for a
  // redirect loop may be an earlier hop's (a connection the peer reset after its redirect).
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return Error(std::string(net_errors::kRedirectError) + ": " + net_errors::too_many_redirects(failure.redirect_limit));
  }
  if (is_header_too_long(failure)) {
    const std::string what = std::string(net_errors::kResponseHeaderTooLong) + ": ";
    // Each keeps the phrase its code has always carried, so the rules that classify it still do.
    if (code == CURLE_OUT_OF_MEMORY) {
      return Error(net_errors::builder_error(what + "a header line reached the limit of " +
                                             std::to_string(CURL_MAX_HTTP_HEADER) + " bytes"));
    }
    return Error(net_errors::sending_request_error(bare_url, what + detail));
  }
  const std::string_view phrase = phrase_for(failure);
  std::string cause = std::string(phrase) + ": " + detail;
  if (phrase == net_errors::kBuilderError) return Error(net_errors::builder_error(detail));
  if (phrase == net_errors::kInvalidUrl) return Error(net_errors::builder_error(cause));
  if (phrase == net_errors::kErrorSendingRequest) cause = detail;
  return Error(net_errors::sending_request_error(bare_url, cause));
}

}  // namespace corvane::curl
