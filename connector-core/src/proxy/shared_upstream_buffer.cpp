#include "proxy/shared_upstream_buffer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/proxy_log.hpp"

namespace corvane::proxy {
SharedUpstreamBuffer::SharedUpstreamBuffer(std::string upstream_url) : upstream_url_(std::move(upstream_url)) {
  data_.reserve(kReservedBytes);
}

void SharedUpstreamBuffer::fill(const UpstreamOpener& opener, std::stop_token stop) {
  auto opened = opener(upstream_url_, std::nullopt);
  if (!opened) {
    log_line(LogLevel::error, fmt::format("[Proxy] multizone upstream fetch failed: {}", opened.error().message));
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
    return;
  }
  auto upstream = std::move(*opened);
  const std::stop_callback cancel_on_stop(stop, [&upstream] { upstream->cancel(); });
  const UpstreamHead& head = upstream->head();
  UpstreamHeaders published;
  const bool is_success = head.status >= 200 && head.status <= 299;
  published.status_line = head.status == 206 ? "HTTP/1.1 206 Partial Content"
                          : is_success       ? "HTTP/1.1 200 OK"
                                             : "HTTP/1.1 502 Bad Gateway";
  published.content_type = upstream_content_type(head);
  published.content_length = effective_upstream_content_length(upstream_content_length(head),
                                                                head.header("content-range").value_or(""));
  published.accept_ranges = head.header("accept-ranges").value_or("bytes");
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(published);
    changed_.notify_all();
  }
  while (true) {
    auto chunk = upstream->next_chunk();
    if (!chunk) {
      log_line(LogLevel::warn, fmt::format("[Proxy] multizone upstream read error after {} bytes: {}",
                                           progress().first, chunk.error().message));
      break;
    }
    if (chunk->empty()) break;
    std::lock_guard lock(mutex_);
    data_.insert(data_.end(), chunk->begin(), chunk->end());
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

void SharedUpstreamBuffer::abandon() {
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

std::optional<UpstreamHeaders> SharedUpstreamBuffer::wait_for_head() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return head_.has_value() || done_; });
  return head_;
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
