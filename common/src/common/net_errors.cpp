#include "common/net_errors.hpp"

#include <cerrno>
#include <cstring>

namespace corvane::net_errors {

std::string_view phrase(Condition condition) {
  switch (condition) {
    case Condition::ConnectionRefused: return kConnectionRefused;
    case Condition::ConnectionReset: return kConnectionReset;
    case Condition::TimedOut: return kTimedOut;
    case Condition::BrokenPipe: return kBrokenPipe;
    case Condition::EarlyEof: return kEarlyEof;
    case Condition::DnsFailure: return kDnsError;
    case Condition::InvalidUrl: return kInvalidUrl;
    case Condition::RelativeUrlWithoutBase: return kRelativeUrlWithoutBase;
    case Condition::Other: break;
  }
  return {};
}

Condition condition_for_errno(int error_number) {
  switch (error_number) {
    case ECONNREFUSED: return Condition::ConnectionRefused;
    // An aborted or network-reset connection is, to the peer's user, a reset one.
    case ECONNRESET:
    case ECONNABORTED:
    case ENETRESET: return Condition::ConnectionReset;
    case ETIMEDOUT: return Condition::TimedOut;
    case EPIPE: return Condition::BrokenPipe;
    default: return Condition::Other;
  }
}

std::string io_error_text(int error_number) {
  std::string text(phrase(condition_for_errno(error_number)));
  if (text.empty()) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    text = ::strerror_r(error_number, buffer, sizeof buffer);
  }
  return text + " (os error " + std::to_string(error_number) + ")";
}

std::string condition_text(Condition condition, std::string_view detail) {
  std::string text(phrase(condition));
  if (!detail.empty()) {
    if (!text.empty()) text += ": ";
    text += detail;
  }
  return text;
}

std::string sending_request_error(std::string_view url, std::string_view cause) {
  std::string text(kErrorSendingRequest);
  text += " for url (";
  text += url;
  text += ")";
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string builder_error(std::string_view cause) {
  std::string text(kBuilderError);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string too_many_redirects(long limit) {
  return std::string(kTooManyRedirects) + " (more than " + std::to_string(limit) + ")";
}

}  // namespace corvane::net_errors
