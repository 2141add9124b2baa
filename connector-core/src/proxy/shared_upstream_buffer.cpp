#include "proxy/shared_upstream_buffer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/header_forms.hpp"

namespace corvane::proxy {
SharedUpstreamBuffer::SharedUpstreamBuffer(std::string upstream_url) : upstream_url_(std::move(upstream_url)) {
  data_.reserve(kReservedBytes);
}

namespace {

constexpr std::uint64_t kBufferedLogStep = 5'242'880;

// Visible ASCII and tabs only: anything else is no value to pass on.
bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The upstream's value as it stands; `fallback` when it is missing or no header text (an
// empty value stays empty).
std::string header_or(const UpstreamHead& head, std::string_view name, std::string_view fallback) {
  const auto value = head.header(name);
  if (!value || !is_header_text(*value)) return std::string(fallback);
  return *value;
}

}  // namespace

UpstreamHeaders shared_reply_head(const UpstreamHead& head) {
  UpstreamHeaders published;
  published.status = head.status;
  // Every client gets the whole stream from its first byte: any success is a plain 200.
  published.status_line =
      head.status >= 200 && head.status <= 299 ? "HTTP/1.1 200 OK" : fmt::format("HTTP/1.1 {}", head.status);
  published.content_type = header_or(head, "content-type", "application/octet-stream");
  const std::string content_length(ascii::trim(head.header("content-length").value_or("")));
  published.content_length = is_content_length_form(content_length) ? content_length : std::string();
  published.accept_ranges = upstream_accept_ranges(head);
  return published;
}

void SharedUpstreamBuffer::fill(const UpstreamOpener& opener, std::stop_token stop) {
  log_line(LogLevel::info, fmt::format("[Proxy] multizone: starting upstream fetch \u2192 {}", upstream_url_));
  auto opened = opener(upstream_url_, std::nullopt);
  if (!opened) {
    log_line(LogLevel::error, fmt::format("[Proxy] multizone upstream fetch failed: {}", opened.error().message));
    std::lock_guard lock(mutex_);
    failure_ = log_sanitizer::redact_stream_secrets(opened.error().message);
    done_ = true;
    changed_.notify_all();
    return;
  }
  auto upstream = std::move(*opened);
  const std::stop_callback cancel_on_stop(stop, [&upstream] { upstream->cancel(); });
  UpstreamHeaders published = shared_reply_head(upstream->head());
  log_line(LogLevel::info, fmt::format("[Proxy] multizone upstream: {} Content-Type={} Content-Length={}",
                                       upstream->head().status, published.content_type, published.content_length));
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(published);
    changed_.notify_all();
  }
  std::uint64_t total = 0;
  while (true) {
    auto chunk = upstream->next_chunk();
    if (!chunk) {
      log_line(LogLevel::warn,
               fmt::format("[Proxy] multizone upstream read error at {} bytes: {}", total, chunk.error().message));
      break;
    }
    if (chunk->empty()) break;
    {
      std::lock_guard lock(mutex_);
      data_.insert(data_.end(), chunk->begin(), chunk->end());
      total = data_.size();
      changed_.notify_all();
    }
    if (total % kBufferedLogStep < chunk->size() && log_enabled(LogLevel::debug)) {
      log_line(LogLevel::debug, fmt::format("[Proxy] multizone upstream buffered {} bytes", total));
    }
  }
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  log_line(LogLevel::info, fmt::format("[Proxy] multizone upstream fetch complete: {} bytes", total));
}

void SharedUpstreamBuffer::abandon() {
  std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = "error sending request: the download was not started";
  done_ = true;
  changed_.notify_all();
}

Result<UpstreamHeaders> SharedUpstreamBuffer::wait_for_head() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return head_.has_value() || done_; });
  if (head_) return *head_;
  return fail(failure_.empty() ? std::string("error sending request: early eof") : failure_);
}

std::string SharedUpstreamBuffer::read_from(std::uint64_t position) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return data_.size() > position || done_; });
  if (data_.size() <= position) return {};
  // A client that arrives late takes the backlog in slices, not as one copy of the track.
  constexpr std::size_t kMaxSlice = 1 << 20;
  const std::size_t count = std::min<std::size_t>(data_.size() - position, kMaxSlice);
  return std::string(data_.data() + position, count);
}

std::pair<std::uint64_t, bool> SharedUpstreamBuffer::progress() const {
  std::lock_guard lock(mutex_);
  return {data_.size(), done_};
}

void replace_multizone_buffer(state::ProxySessionMap& sessions, const std::string& session_id,
                              SharedBufferHandle buffer) {
  for (auto& [id, session] : sessions) session.shared_upstream.reset();
  if (const auto found = sessions.find(session_id); found != sessions.end()) {
    found->second.shared_upstream = std::move(buffer);
  }
}

std::size_t multizone_buffer_count(const state::ProxySessionMap& sessions) {
  return static_cast<std::size_t>(
      std::ranges::count_if(sessions, [](const auto& entry) { return entry.second.shared_upstream != nullptr; }));
}

}  // namespace corvane::proxy
