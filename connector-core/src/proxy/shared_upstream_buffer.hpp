#pragma once
// One upstream download shared by every zone of a multizone session: the first client starts
// the fill, every client reads the same bytes from its own position. Only a window of the body
// is held, and the download lives as long as the group reads it.

#include <atomic>
#include <chrono>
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

// How much of a group stream is held, and for how long once no member reads it.
struct SharedWindowLimits {
  // The members of a group play within seconds of one another: 32 MiB lets the last be half a
  // minute of 24-bit/192 kHz stereo behind the first, while a live stream grows the app by no
  // more than that. An allocation this large is mapped on its own, so its pages go back to the
  // system as soon as it is let go of.
  std::size_t window_bytes = 32u * 1024u * 1024u;
  // How far the download runs ahead of the member furthest on; a member drops out once it is
  // more than the window less this behind the first.
  std::size_t lead_bytes = 4u * 1024u * 1024u;
  // How long the download waits for a member once the last one has left: a group start stops
  // its members after measuring them and starts them again from byte 0, and a staggered start
  // prepares them one after another.
  std::chrono::milliseconds idle_grace{10000};
};

class SharedBufferReader;

class SharedUpstreamBuffer {
 public:
  explicit SharedUpstreamBuffer(std::string upstream_url, SharedWindowLimits limits = {});

  const std::string& upstream_url() const { return upstream_url_; }

  // True for the one caller that must start the fill.
  bool mark_fetch_started() { return !fetch_started_.exchange(true); }

  // Downloads the upstream once, publishing the head and then the bytes as they arrive, never
  // more than the lead ahead of the furthest reader; then holds the bytes for readers to come
  // back until none has read for the idle grace. Blocking; runs on a thread of its own. A stop
  // request closes the buffer.
  void fill(const UpstreamOpener& opener, std::stop_token stop = {});
  // Ends a fill that will never run: every waiting client sees the end.
  void abandon();
  // Ends the download at once (the upstream's connection is closed), ends every reader's body
  // and lets go of the bytes held. Readers that come later are refused. Idempotent.
  void close(std::string_view why);

  // Blocks until the head is published; the upstream's failure (no secret of its URL) when the
  // fill ended without one.
  Result<UpstreamHeaders> wait_for_head() const;

  // Bytes of the body held now.
  std::uint64_t held_bytes() const;
  bool is_closed() const;

 private:
  friend class SharedBufferReader;
  using Clock = std::chrono::steady_clock;

  // A reader's next bytes from `position`: blocks until some exist or the body ended; empty at
  // the end; nothing when the window has moved past `position`.
  std::optional<std::string> read_from(std::uint64_t position);
  bool join_reader();
  void leave_reader();

  // What a close under the lock leaves for after it: the bytes to free and the line to log.
  struct Closing {
    std::unique_ptr<char[]> window;
    std::uint64_t at = 0;
    std::string why;
    bool closed() const { return !why.empty(); }
  };
  static void finish_close(Closing closing);

  void append_locked(std::string_view bytes);
  // Stops the fill, ends the readers and empties the window.
  Closing close_locked(std::string why);
  std::string idle_reason() const;
  bool idle_expired_locked(Clock::time_point now) const;
  // Waits while the fill is the lead ahead of the furthest reader; false once the buffer closed.
  bool wait_for_room(std::unique_lock<std::mutex>& lock);
  void hold_until_idle();

  std::string upstream_url_;
  SharedWindowLimits limits_;
  std::atomic<bool> fetch_started_{false};
  mutable std::mutex mutex_;  // guards everything below
  // Readers wait for bytes (and the head), the fill for room.
  mutable std::condition_variable data_changed_;
  std::condition_variable room_changed_;
  // The body's bytes base_ .. end_ - 1, at their offset modulo the window; made at the first byte.
  std::unique_ptr<char[]> window_;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
  // The furthest byte any reader has taken: the fill keeps its lead from there.
  std::uint64_t furthest_read_ = 0;
  std::size_t readers_ = 0;
  Clock::time_point idle_since_ = Clock::now();
  std::optional<UpstreamHeaders> head_;
  std::string failure_;
  bool done_ = false;
  bool closed_ = false;
  // The open download, while the fill reads it: closing cancels it.
  UpstreamStream* upstream_ = nullptr;
};

using SharedBufferHandle = std::shared_ptr<SharedUpstreamBuffer>;

// One client's read of a buffer from byte 0. While any reader is open, and for the idle grace
// after the last one, the download goes on.
class SharedBufferReader {
 public:
  // A reader from byte 0; nothing when the buffer no longer holds byte 0 or was closed, so the
  // client is served by a fetch of its own.
  static std::unique_ptr<SharedBufferReader> admit(const SharedBufferHandle& buffer);
  ~SharedBufferReader();
  SharedBufferReader(const SharedBufferReader&) = delete;
  SharedBufferReader& operator=(const SharedBufferReader&) = delete;

  // The next bytes, blocking until there are some; empty at the end of the body or when the
  // buffer closed; nothing when this reader fell behind the window.
  std::optional<std::string> next_chunk();
  std::uint64_t position() const { return position_; }
  const SharedBufferHandle& buffer() const { return buffer_; }

 private:
  explicit SharedBufferReader(SharedBufferHandle buffer) : buffer_(std::move(buffer)) {}

  SharedBufferHandle buffer_;
  std::uint64_t position_ = 0;
};

// Gives the session the buffer and takes it from every other: at most the latest multizone
// session keeps one. A buffer taken away lives on while clients read it. Nothing for a
// session not in the map.
void replace_multizone_buffer(state::ProxySessionMap& sessions, const std::string& session_id,
                              SharedBufferHandle buffer);
// Takes every buffer out of the map: its sessions are relayed from then on.
std::vector<SharedBufferHandle> take_multizone_buffers(state::ProxySessionMap& sessions);
// Sessions of the map that hold a buffer.
std::size_t multizone_buffer_count(const state::ProxySessionMap& sessions);

}  // namespace corvane::proxy
