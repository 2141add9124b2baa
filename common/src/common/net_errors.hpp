#pragma once
// The one table of network error phrases. Retry, back-off and classification rules search
// error texts for these exact phrases, so every HTTP and socket error is worded through here,
// whatever libcurl or Asio said underneath.

#include <string>
#include <string_view>

namespace corvane::net_errors {

inline constexpr std::string_view kErrorSendingRequest = "error sending request";
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kDnsError = "dns error";
inline constexpr std::string_view kRelativeUrlWithoutBase = "relative url without a base";
inline constexpr std::string_view kInvalidUrl = "invalid url";
inline constexpr std::string_view kTimedOut = "timed out";
// A time-out before the connection stood; it still carries kTimedOut for the rules above.
inline constexpr std::string_view kConnectTimedOut = "connect timed out";
// The TLS handshake failed (protocol, alert, a peer that is no TLS server).
inline constexpr std::string_view kTlsHandshake = "tls handshake";
inline constexpr std::string_view kConnectionRefused = "connection refused";
inline constexpr std::string_view kConnectionReset = "connection reset";
inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kBrokenPipe = "broken pipe";
// Redirects past the request's limit, after kRedirectError; see too_many_redirects.
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
// The peer's answer had a header line, or a whole head, past the client's limit.
inline constexpr std::string_view kResponseHeaderTooLong = "the response header is too long";

// What went wrong underneath, as far as the rules above care.
enum class Condition {
  ConnectionRefused,
  ConnectionReset,
  TimedOut,
  BrokenPipe,
  EarlyEof,  // the peer closed before everything expected had arrived
  DnsFailure,
  InvalidUrl,
  RelativeUrlWithoutBase,
  Other,
};

// The phrase for a condition; empty for Other.
std::string_view phrase(Condition condition);

// The condition an errno value stands for (Other when the table has no phrase for it).
Condition condition_for_errno(int error_number);

// An operating-system error as text: the table's phrase where it has one, else the system's
// own words, then " (os error N)". For example "connection refused (os error 111)".
std::string io_error_text(int error_number);

// The text of a condition with optional detail after ": ". For example
// "dns error: Name or service not known" or "early eof".
std::string condition_text(Condition condition, std::string_view detail = {});

// A request that failed on the way: "error sending request for url (URL): <cause>", where the
// cause names the condition (for example io_error_text or condition_text).
std::string sending_request_error(std::string_view url, std::string_view cause);

// A request that could not even be built: "builder error: <cause>".
std::string builder_error(std::string_view cause);

// "too many redirects (more than N)".
std::string too_many_redirects(long limit);

}  // namespace corvane::net_errors
