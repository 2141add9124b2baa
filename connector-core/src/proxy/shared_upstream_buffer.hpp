#pragma once
// One upstream download shared by every zone of a multizone session: the first client starts
// the fill, every client reads the same bytes from its own position.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "proxy/network_stream.hpp"
#include "state/app_state.hpp"

namespace corvane::proxy {

// The reply head every client of the buffer gets, published once by the fill.
struct UpstreamHeaders {
  std::string status_line;
  std::string content_type;
  std::string content_length;  // empty when unknown
  std::string accept_ranges;
  // The upstream's own status.
  int status = 0;
};
// From the upstream's answer: "HTTP/1.1 200 OK" for any success (a client always gets the whole
// stream), "HTTP/1.1 <status>" otherwise, its body passed on all the same; its Content-Type,
// Content-Length and Accept-Ranges as they stand, with defaults for missing ones.
UpstreamHeaders shared_reply_head(const UpstreamHead& head);

class SharedUpstreamBuffer {
 public:
  static constexpr std::size_t kReservedBytes = 52'428'800;

  explicit SharedUpstreamBuffer(std::string upstream_url);

  const std::string& upstream_url() const { return upstream_url_; }

  // True for the one caller that must start the fill.
  bool mark_fetch_started() { return !fetch_started_.exchange(true); }

  // Downloads the upstream once, publishing the head and then the bytes as they arrive.
  // Blocking; runs on a thread of its own. A stop request cancels the download once its head
  // is in and ends the fill as a cut-off body would.
  void fill(const UpstreamOpener& opener, std::stop_token stop = {});
  // Ends a fill that will never run: every waiting client sees the end.
  void abandon();

  // Blocks until the head is published; the upstream's failure (no secret of its URL) when the
  // fill ended without one.
  Result<UpstreamHeaders> wait_for_head() const;

  // Blocks until bytes past `position` exist or the fill has ended, and copies them out; an
  // empty answer is the end of the body.
  std::string read_from(std::uint64_t position) const;

  // (bytes available, fill ended)
  std::pair<std::uint64_t, bool> progress() const;

 private:
  std::string upstream_url_;
  std::atomic<bool> fetch_started_{false};
  mutable std::mutex mutex_;  // guards data_, head_, failure_, done_
  mutable std::condition_variable changed_;
  std::vector<char> data_;
  std::optional<UpstreamHeaders> head_;
  std::string failure_;
  bool done_ = false;
};

using SharedBufferHandle = std::shared_ptr<SharedUpstreamBuffer>;

// Gives the session the buffer and takes it from every other: at most the latest multizone
// session keeps one. Nothing for a session not in the map.
void replace_multizone_buffer(state::ProxySessionMap& sessions, const std::string& session_id,
                              SharedBufferHandle buffer);
// Sessions of the map that hold a buffer.
std::size_t multizone_buffer_count(const state::ProxySessionMap& sessions);

}  // namespace corvane::proxy
