#include "proxy/shared_upstream_buffer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/header_forms.hpp"

namespace corvane::proxy {

namespace {

constexpr std::uint64_t kBufferedLogStep = 5'242'880;
// A client that arrives late takes the backlog in slices, not as one copy of the window.
constexpr std::size_t kMaxSlice = 256 * 1024;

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

// A lead of nothing would leave the fill waiting for a reader that waits for the fill; a lead
// past the window would push out bytes no reader has taken.
SharedWindowLimits sane(SharedWindowLimits limits) {
  limits.window_bytes = std::max<std::size_t>(limits.window_bytes, 2);
  limits.lead_bytes = std::clamp<std::size_t>(limits.lead_bytes, 1, limits.window_bytes);
  return limits;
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

SharedUpstreamBuffer::SharedUpstreamBuffer(std::string upstream_url, SharedWindowLimits limits)
    : upstream_url_(std::move(upstream_url)), limits_(sane(limits)) {}

void SharedUpstreamBuffer::fill(const UpstreamOpener& opener, std::stop_token stop) {
  const std::stop_callback close_on_stop(stop, [this] { close("the proxy stopped"); });
  if (is_closed()) return;
  log_line(LogLevel::info, fmt::format("[Proxy] multizone: starting upstream fetch \u2192 {}", upstream_url_));
  auto opened = opener(upstream_url_, std::nullopt);
  if (!opened) {
    log_line(LogLevel::error, fmt::format("[Proxy] multizone upstream fetch failed: {}", opened.error().message));
    std::lock_guard lock(mutex_);
    failure_ = log_sanitizer::redact_stream_secrets(opened.error().message);
    done_ = true;
    data_changed_.notify_all();
    return;
  }
  auto upstream = std::move(*opened);
  UpstreamHeaders published = shared_reply_head(upstream->head());
  {
    std::lock_guard lock(mutex_);
    // Closed while the upstream was still answering: its connection goes with `upstream`.
    if (closed_) return;
    upstream_ = upstream.get();
  }
  log_line(LogLevel::info, fmt::format("[Proxy] multizone upstream: {} Content-Type={} Content-Length={}",
                                       upstream->head().status, published.content_type, published.content_length));
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(published);
    data_changed_.notify_all();
  }
  std::uint64_t total = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!wait_for_room(lock)) break;
    }
    auto chunk = upstream->next_chunk();
    if (is_closed()) break;
    if (!chunk) {
      log_line(LogLevel::warn,
               fmt::format("[Proxy] multizone upstream read error at {} bytes: {}", total, chunk.error().message));
      break;
    }
    if (chunk->empty()) break;
    Closing idle;
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
      append_locked(*chunk);
      total = end_;
      data_changed_.notify_all();
      // A live stream that trickles in never waits for room: the idle grace is judged here too.
      if (idle_expired_locked(Clock::now())) idle = close_locked(idle_reason());
    }
    if (idle.closed()) {
      finish_close(std::move(idle));
      break;
    }
    if (total % kBufferedLogStep < chunk->size() && log_enabled(LogLevel::debug)) {
      log_line(LogLevel::debug, fmt::format("[Proxy] multizone upstream buffered {} bytes", total));
    }
  }
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    upstream_ = nullptr;
    done_ = true;
    closed = closed_;
    data_changed_.notify_all();
  }
  upstream.reset();
  if (closed) return;
  log_line(LogLevel::info, fmt::format("[Proxy] multizone upstream fetch complete: {} bytes", total));
  hold_until_idle();
}

bool SharedUpstreamBuffer::wait_for_room(std::unique_lock<std::mutex>& lock) {
  while (!closed_ && end_ >= furthest_read_ + limits_.lead_bytes) {
    if (readers_ > 0) {
      room_changed_.wait(lock);
      continue;
    }
    const auto deadline = idle_since_ + limits_.idle_grace;
    room_changed_.wait_until(lock, deadline);
    if (idle_expired_locked(Clock::now())) {
      Closing idle = close_locked(idle_reason());
      lock.unlock();
      finish_close(std::move(idle));
      lock.lock();
    }
  }
  return !closed_;
}

void SharedUpstreamBuffer::hold_until_idle() {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    if (readers_ > 0) {
      room_changed_.wait(lock);
      continue;
    }
    room_changed_.wait_until(lock, idle_since_ + limits_.idle_grace);
    if (idle_expired_locked(Clock::now())) {
      Closing idle = close_locked(idle_reason());
      lock.unlock();
      finish_close(std::move(idle));
      return;
    }
  }
}

std::string SharedUpstreamBuffer::idle_reason() const {
  return fmt::format("no client has read it for {} ms", limits_.idle_grace.count());
}

bool SharedUpstreamBuffer::idle_expired_locked(Clock::time_point now) const {
  return !closed_ && readers_ == 0 && now >= idle_since_ + limits_.idle_grace;
}

void SharedUpstreamBuffer::append_locked(std::string_view bytes) {
  const std::size_t capacity = limits_.window_bytes;
  // More than the window at once: only its end can be held.
  if (bytes.size() > capacity) {
    end_ += bytes.size() - capacity;
    bytes.remove_prefix(bytes.size() - capacity);
  }
  if (!window_) window_ = std::make_unique_for_overwrite<char[]>(capacity);
  while (!bytes.empty()) {
    const std::size_t at = static_cast<std::size_t>(end_ % capacity);
    const std::size_t count = std::min(bytes.size(), capacity - at);
    std::memcpy(window_.get() + at, bytes.data(), count);
    bytes.remove_prefix(count);
    end_ += count;
  }
  if (end_ - base_ > capacity) base_ = end_ - capacity;
}

SharedUpstreamBuffer::Closing SharedUpstreamBuffer::close_locked(std::string why) {
  if (closed_) return {};
  closed_ = true;
  done_ = true;
  if (!head_ && failure_.empty()) failure_ = "the group's stream was closed before its origin answered";
  if (upstream_ != nullptr) upstream_->cancel();
  base_ = end_;
  data_changed_.notify_all();
  room_changed_.notify_all();
  return Closing{std::move(window_), end_, std::move(why)};
}

void SharedUpstreamBuffer::finish_close(Closing closing) {
  if (!closing.closed()) return;
  closing.window.reset();
  log_line(LogLevel::info, fmt::format("[Proxy] multizone upstream closed at {} bytes: {}", closing.at, closing.why));
}

void SharedUpstreamBuffer::close(std::string_view why) {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    closing = close_locked(std::string(why));
  }
  finish_close(std::move(closing));
}

void SharedUpstreamBuffer::abandon() {
  std::lock_guard lock(mutex_);
  if (failure_.empty()) failure_ = "error sending request: the download was not started";
  done_ = true;
  data_changed_.notify_all();
}

Result<UpstreamHeaders> SharedUpstreamBuffer::wait_for_head() const {
  std::unique_lock lock(mutex_);
  data_changed_.wait(lock, [&] { return head_.has_value() || done_; });
  if (head_) return *head_;
  return fail(failure_.empty() ? std::string("error sending request: early eof") : failure_);
}

std::optional<std::string> SharedUpstreamBuffer::read_from(std::uint64_t position) {
  std::unique_lock lock(mutex_);
  data_changed_.wait(lock, [&] { return end_ > position || done_; });
  if (closed_) return std::string();
  if (position < base_) return std::nullopt;
  if (end_ <= position) return std::string();
  const std::size_t capacity = limits_.window_bytes;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - position, kMaxSlice));
  std::string slice(count, '\0');
  const std::size_t at = static_cast<std::size_t>(position % capacity);
  const std::size_t first = std::min(count, capacity - at);
  std::memcpy(slice.data(), window_.get() + at, first);
  std::memcpy(slice.data() + first, window_.get(), count - first);
  if (position + count > furthest_read_) {
    furthest_read_ = position + count;
    room_changed_.notify_all();
  }
  return slice;
}

bool SharedUpstreamBuffer::join_reader() {
  std::lock_guard lock(mutex_);
  if (closed_ || base_ > 0) return false;
  ++readers_;
  room_changed_.notify_all();
  return true;
}

void SharedUpstreamBuffer::leave_reader() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) idle_since_ = Clock::now();
  room_changed_.notify_all();
}

std::uint64_t SharedUpstreamBuffer::held_bytes() const {
  std::lock_guard lock(mutex_);
  return end_ - base_;
}

bool SharedUpstreamBuffer::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::unique_ptr<SharedBufferReader> SharedBufferReader::admit(const SharedBufferHandle& buffer) {
  if (!buffer || !buffer->join_reader()) return nullptr;
  return std::unique_ptr<SharedBufferReader>(new SharedBufferReader(buffer));
}

SharedBufferReader::~SharedBufferReader() { buffer_->leave_reader(); }

std::optional<std::string> SharedBufferReader::next_chunk() {
  auto chunk = buffer_->read_from(position_);
  if (chunk) position_ += chunk->size();
  return chunk;
}

void replace_multizone_buffer(state::ProxySessionMap& sessions, const std::string& session_id,
                              SharedBufferHandle buffer) {
  for (auto& [id, session] : sessions) session.shared_upstream.reset();
  if (const auto found = sessions.find(session_id); found != sessions.end()) {
    found->second.shared_upstream = std::move(buffer);
  }
}

std::vector<SharedBufferHandle> take_multizone_buffers(state::ProxySessionMap& sessions) {
  std::vector<SharedBufferHandle> taken;
  for (auto& [id, session] : sessions) {
    if (session.shared_upstream) taken.push_back(std::move(session.shared_upstream));
    session.shared_upstream.reset();
  }
  return taken;
}

std::size_t multizone_buffer_count(const state::ProxySessionMap& sessions) {
  return static_cast<std::size_t>(
      std::ranges::count_if(sessions, [](const auto& entry) { return entry.second.shared_upstream != nullptr; }));
}

}  // namespace corvane::proxy
