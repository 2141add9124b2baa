#include "lib/curl/url.hpp"

#include <curl/curl.h>

#include <charconv>

#include <fmt/format.h>

#include "common/net_errors.hpp"
#include "lib/curl/curl.hpp"

namespace corvane::curl {
namespace {

class UrlHandle {
 public:
  UrlHandle() : handle_(curl_url()) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() {
    if (handle_ != nullptr) curl_url_cleanup(handle_);
  }

  CURLU* get() const { return handle_; }

 private:
  CURLU* handle_ = nullptr;
};

Error url_error(std::string_view words) { return Error(fmt::format("{}: {}", net_errors::kInvalidUrl, words)); }

// One part of a parsed URL; nothing when the URL has no such part.
Result<std::optional<std::string>> url_part(const UrlHandle& url, CURLUPart part, unsigned int flags,
                                            CURLUcode absent) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url.get(), part, &text, flags);
  if (rc == absent) return std::optional<std::string>();
  if (rc != CURLUE_OK) return url_error(curl_url_strerror(rc));
  std::optional<std::string> value(text);
  curl_free(text);
  return value;
}

}  // namespace

Result<UrlParts> parse_url(std::string_view text) {
  // libcurl reads a C string: what follows a NUL would reach a peer unjudged.
  if (text.find('\0') != std::string_view::npos) return url_error("a NUL byte in the URL");
  ensure_global_init();
  const UrlHandle url;
  if (url.get() == nullptr) return Error(net_errors::builder_error("out of memory for a URL"));
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_ALLOW_SPACE); rc != CURLUE_OK) {
    return url_error(curl_url_strerror(rc));
  }
  UrlParts parts;
  auto scheme = url_part(url, CURLUPART_SCHEME, 0, CURLUE_NO_SCHEME);
  if (!scheme) return std::move(scheme).error();
  parts.scheme = scheme->value_or("");
  auto host = url_part(url, CURLUPART_HOST, 0, CURLUE_NO_HOST);
  if (!host) return std::move(host).error();
  parts.host = host->value_or("");
  auto port = url_part(url, CURLUPART_PORT, 0, CURLUE_NO_PORT);
  if (!port) return std::move(port).error();
  if (*port) {
    std::uint16_t number = 0;
    const auto& digits = **port;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) return url_error("port out of range");
    parts.port = number;
  }
  return parts;
}

}  // namespace corvane::curl
