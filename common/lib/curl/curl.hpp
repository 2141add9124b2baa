#pragma once
// The one thin wrapper over libcurl: RAII easy and multi handles and header lists, and the
// one place that turns libcurl's result codes into the classified error texts the rest of
// the system searches for. Nothing outside this folder includes <curl/curl.h>.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace corvane::curl {

// libcurl's process-wide initialisation, done once before the first handle.
void ensure_global_init();

class Easy {
 public:
  Easy();
  Easy(Easy&& other) noexcept;
  Easy& operator=(Easy&& other) noexcept;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy();

  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_ = nullptr;
};

class Multi {
 public:
  Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  ~Multi();

  CURLM* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Safe from any thread: interrupts a poll in progress.
  void wakeup() const;

 private:
  CURLM* handle_ = nullptr;
};

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList();

  Status append(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What a failed transfer knows about itself when its error text is made.
struct TransferFailure {
  int code = 0;          // the CURLcode
  long os_errno = 0;     // CURLINFO_OS_ERRNO
  std::string detail;    // libcurl's error buffer, may be empty
  bool connected = false;  // the connection to the peer stood before the failure
  bool head_complete = false;  // the final answer's head had been read whole
  long redirect_limit = 0;     // the transfer's limit on redirects followed
};

enum class Method { get, head, post, delete_with_body };

// One address a transfer is about to connect to.
struct ConnectTarget {
  std::string_view host;     // of the URL being fetched (an IPv6 address in brackets)
  std::string_view address;  // the address literal the host resolved to
  std::uint16_t port = 0;
};

// Everything one transfer is told before it starts. Zero durations mean no limit.
struct TransferSpec {
  Method method = Method::get;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value"
  std::string_view body;                  // POST body; must outlive the transfer
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  long max_redirects = 0;  // 0: redirects are not followed
  std::size_t max_body_bytes = 0;  // 0: no cap
  std::string user_agent;
  // The connection stays open after the transfer, and the next transfer of this thread to the
  // same host and port sends over it instead of connecting again.
  bool keep_connection = false;
  // When set, every connection the transfer would open (for its URL and for each redirect,
  // each address a name resolved to) is judged first, by the address it would connect to: a
  // refused address is not connected to. A judged transfer connects straight to the peer
  // (never through a proxy the environment names) on connections of its own, none kept from
  // or for another transfer, so every byte it reads comes from a judged address.
  std::function<Status(const ConnectTarget&)> judge_connection;
};

struct TransferHooks {
  // Body bytes as they arrive; false aborts the transfer.
  std::function<bool(std::string_view)> on_body;
  // Each header line as received, status lines included, line break removed.
  std::function<void(std::string_view)> on_header_line;
  // Once per transfer, when the final answer's head is complete: before its first body
  // byte, or at the end of a transfer without a body. Given the status and the URL the
  // answer came from (after redirects); false aborts the transfer.
  std::function<bool(int status, std::string_view effective_url)> on_head;
  // Polled during the transfer; true aborts it.
  std::function<bool()> should_stop;
  // Given a function that interrupts the transfer's wait from any thread; returns the
  // function that withdraws it again. The transfer withdraws it before returning.
  std::function<std::function<void()>(std::function<void()>)> register_wakeup;
};

struct TransferOutcome {
  bool ok = false;
  bool stopped = false;            // should_stop answered true or on_body returned false
  bool body_too_large = false;     // the declared or received body passed max_body_bytes
  TransferFailure failure;         // when neither ok nor stopped nor too large
  std::optional<Error> refused;    // the judge's first refusal, when the transfer failed after one
  int status = 0;
  std::string effective_url;
};

// Runs one transfer to its end on the calling thread.
TransferOutcome perform(const TransferSpec& spec, const TransferHooks& hooks);

// The classified error for a failed transfer of `url`: the text carries the phrase of the
// network error table (see "common/net_errors.hpp") for what went wrong, then libcurl's own
// words.
Error classify_failure(const TransferFailure& failure, std::string_view url);

}  // namespace corvane::curl
