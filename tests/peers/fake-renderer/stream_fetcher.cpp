#include "stream_fetcher.hpp"

#include <array>

#include "common/hash.hpp"
#include "lib/openssl/digest.hpp"

namespace corvane::fake_renderer {

StreamFetcher::StreamFetcher(peers::EventLog& log, std::string range) : log_(log), range_(std::move(range)) {}

StreamFetcher::~StreamFetcher() { stop(); }

void StreamFetcher::start(const std::string& uri) {
  stop();
  cancel_ = std::make_shared<CancellationToken>();
  ++fetches_started_;
  thread_ = std::thread([this, uri, cancel = cancel_] {
    HttpRequest request;
    request.url = uri;
    if (!range_.empty()) request.headers.push_back({"Range", range_});
    request.connect_timeout = std::chrono::seconds(5);
    request.max_redirects = 5;
    request.max_response_bytes = 0;  // a stream may be long
    request.cancellation = cancel;
    std::uint64_t bytes = 0;
    int status = 0;
    openssl::DigestContext digest(openssl::DigestAlgorithm::Sha256);
    request.on_head = [&](const HttpResponse& head) {
      status = head.status;
      nlohmann::ordered_json fields;
      fields["url"] = uri;
      fields["effective_url"] = head.effective_url;
      fields["range"] = range_.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(range_);
      fields["status"] = head.status;
      fields["content_type"] = std::string(head.header("Content-Type").value_or(""));
      const auto length = head.header("Content-Length");
      fields["content_length"] = length ? nlohmann::ordered_json(std::string(*length)) : nlohmann::ordered_json();
      log_.write("fetch_start", std::move(fields));
      return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
      bytes += chunk.size();
      bytes_fetched_ += chunk.size();
      digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      return true;
    };
    const auto outcome = HttpClient().send(std::move(request));
    std::string error;
    if (!outcome) error = outcome.error().message;
    else if (!outcome->is_success()) error = "HTTP " + std::to_string(outcome->status);
    std::array<std::uint8_t, 32> sum{};
    digest.finish(sum);
    const std::string sha256 = hash::to_hex(sum);
    nlohmann::ordered_json fields;
    fields["url"] = uri;
    fields["range"] = range_.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(range_);
    fields["status"] = status;
    fields["bytes"] = bytes;
    fields["sha256"] = sha256;
    fields["error"] = error;
    fields["cancelled"] = cancel->is_cancelled();
    log_.write("fetch_end", std::move(fields));
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(error);
    if (last_error_.empty() && !cancel->is_cancelled()) {
      last_sha256_ = sha256;
      last_body_bytes_ = bytes;
    }
  });
}

void StreamFetcher::stop() {
  if (cancel_) cancel_->cancel();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
}

std::string StreamFetcher::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

std::string StreamFetcher::last_sha256() const {
  std::lock_guard lock(error_mutex_);
  return last_sha256_;
}

std::uint64_t StreamFetcher::last_body_bytes() const {
  std::lock_guard lock(error_mutex_);
  return last_body_bytes_;
}

}  // namespace corvane::fake_renderer
