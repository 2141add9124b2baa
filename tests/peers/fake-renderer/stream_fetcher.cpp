#include "stream_fetcher.hpp"

#include <array>
#include <charconv>

#include "common/hash.hpp"
#include "lib/openssl/digest.hpp"

namespace corvane::fake_renderer {
namespace {

constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr int kMaxReconnects = 400;
constexpr auto kReconnectPause = std::chrono::milliseconds(300);
constexpr auto kPacePause = std::chrono::milliseconds(50);

// Sleeps in small steps; false once cancelled.
bool pause_unless_cancelled(const std::shared_ptr<CancellationToken>& cancel, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel->is_cancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !cancel->is_cancelled();
}

std::uint64_t number_after(std::string_view text, char marker) {
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  std::from_chars(text.data() + at + 1, text.data() + text.size(), value);
  return value;
}

std::uint64_t parse_number(std::string_view text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

StreamFetcher::StreamFetcher(peers::EventLog& log, std::string range, TransportClock* clock)
    : log_(log), range_(std::move(range)), clock_(clock) {}

StreamFetcher::~StreamFetcher() { stop(); }

void StreamFetcher::start(const std::string& uri, std::uint64_t from) {
  stop();
  cancel_ = std::make_shared<CancellationToken>();
  ++fetches_started_;
  thread_ = std::thread([this, uri, from, cancel = cancel_] { run(uri, from, cancel); });
}

void StreamFetcher::run(const std::string& uri, std::uint64_t from, const std::shared_ptr<CancellationToken>& cancel) {
  std::uint64_t offset = from;
  std::uint64_t total = 0;
  std::string head;
  for (int attempt = 0; attempt <= kMaxReconnects; ++attempt) {
    const std::string range = offset > 0 ? "bytes=" + std::to_string(offset) + "-" : range_;
    HttpRequest request;
    request.url = uri;
    if (!range.empty()) request.headers.push_back({"Range", range});
    request.connect_timeout = std::chrono::seconds(5);
    request.max_redirects = 5;
    request.max_response_bytes = 0;  // a stream may be long
    request.cancellation = cancel;
    std::uint64_t bytes = 0;
    int status = 0;
    openssl::DigestContext digest(openssl::DigestAlgorithm::Sha256);
    request.on_head = [&](const HttpResponse& answer) {
      status = answer.status;
      const auto length = answer.header("Content-Length");
      const auto content_range = answer.header("Content-Range");
      total = content_range ? number_after(*content_range, '/') : offset + (length ? parse_number(*length) : 0);
      if (clock_) clock_->note_total_bytes(total);
      nlohmann::ordered_json fields;
      fields["url"] = uri;
      fields["effective_url"] = answer.effective_url;
      fields["range"] = range.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(range);
      fields["status"] = answer.status;
      fields["content_type"] = std::string(answer.header("Content-Type").value_or(""));
      fields["content_length"] = length ? nlohmann::ordered_json(std::string(*length)) : nlohmann::ordered_json();
      fields["content_range"] =
          content_range ? nlohmann::ordered_json(std::string(*content_range)) : nlohmann::ordered_json();
      log_.write("fetch_start", std::move(fields));
      return true;
    };
    request.on_body_chunk = [&](std::string_view chunk) {
      bytes += chunk.size();
      bytes_fetched_ += chunk.size();
      digest.update(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      if (!clock_) return true;
      if (offset == 0 && head.size() < kHeadBytes) {
        head.append(chunk.substr(0, kHeadBytes - head.size()));
        if (const auto facts = read_stream_facts(head)) clock_->note_stream(*facts, total);
      }
      const std::uint64_t position = offset + bytes;
      clock_->note_fetched(position);
      // A renderer buffers a few seconds ahead and reads on as it plays.
      for (auto allowed = clock_->fetch_allowed_until(); allowed && position > *allowed;
           allowed = clock_->fetch_allowed_until()) {
        if (!pause_unless_cancelled(cancel, kPacePause)) return false;
      }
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
    fields["range"] = range.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(range);
    fields["status"] = status;
    fields["bytes"] = bytes;
    fields["sha256"] = sha256;
    fields["error"] = error;
    fields["cancelled"] = cancel->is_cancelled();
    log_.write("fetch_end", std::move(fields));
    {
      std::lock_guard lock(error_mutex_);
      last_error_ = error;
      if (error.empty() && !cancel->is_cancelled()) {
        last_sha256_ = sha256;
        last_body_bytes_ = bytes;
      }
    }
    // A stream cut short is fetched on from where it stopped, as renderers reconnect.
    const bool cut_short = clock_ != nullptr && total != 0 && offset + bytes < total &&
                           (status == 200 || status == 206 || status == 0);
    if (cancel->is_cancelled() || !cut_short) return;
    offset += bytes;
    if (!pause_unless_cancelled(cancel, kReconnectPause)) return;
  }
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
