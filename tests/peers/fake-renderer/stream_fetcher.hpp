#pragma once
// The renderer's fetch of the stream it was told to play: on a thread of its own, as fast as
// the server sends, counting bytes and hashing them. Each fetch writes "fetch_start" (once the
// answer's head is in: url, effective_url, range, status, content_type, content_length) and
// "fetch_end" (url, range, status, bytes, sha256 of the body as received, error, cancelled) to
// the event log. Its owner calls start, stop and
// active under its own lock; the counters may be read from anywhere.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_client.hpp"
#include "shared/event_log.hpp"

namespace corvane::fake_renderer {

class StreamFetcher {
 public:
  // `range`: the Range header sent with every fetch ("bytes=0-"), none when empty.
  StreamFetcher(peers::EventLog& log, std::string range);
  ~StreamFetcher();
  StreamFetcher(const StreamFetcher&) = delete;
  StreamFetcher& operator=(const StreamFetcher&) = delete;

  // Stops a running fetch, then starts fetching `uri`.
  void start(const std::string& uri);
  // Cancels the running fetch and waits for its thread.
  void stop();
  // A fetch was started and not stopped (it may have reached its end).
  bool active() const { return thread_.joinable(); }

  std::uint64_t bytes_fetched() const { return bytes_fetched_.load(); }
  std::uint64_t fetches_started() const { return fetches_started_.load(); }
  std::string last_error() const;
  // The lower-case hex SHA-256 and the size of the last body fetched to its end.
  std::string last_sha256() const;
  std::uint64_t last_body_bytes() const;

 private:
  peers::EventLog& log_;
  const std::string range_;
  std::shared_ptr<CancellationToken> cancel_;
  std::thread thread_;
  std::atomic<std::uint64_t> bytes_fetched_{0};
  std::atomic<std::uint64_t> fetches_started_{0};
  mutable std::mutex error_mutex_;  // guards last_error_, last_sha256_, last_body_bytes_
  std::string last_error_;
  std::string last_sha256_;
  std::uint64_t last_body_bytes_ = 0;
};

}  // namespace corvane::fake_renderer
