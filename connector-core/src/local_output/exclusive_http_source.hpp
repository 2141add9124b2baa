#pragma once
// One download per remote URL while the exclusive engine plays it, shared by the format probe
// and the producer, read while it still arrives. It is bounded: the first 64 MiB stay in
// memory, the rest spills to a private unlinked file, and the fetch stops at 2 GiB, or as soon
// as nobody holds the download any more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/dsd_demuxer.hpp"
#include "common/background_tasks.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"

namespace corvane::local_output {

struct DownloadLimits {
  std::uint64_t memory_bytes = 64ull << 20;
  std::uint64_t total_bytes = 2ull << 30;
};

class HttpDownload {
 public:
  HttpDownload(std::string url, DownloadLimits limits);
  ~HttpDownload();
  HttpDownload(const HttpDownload&) = delete;
  HttpDownload& operator=(const HttpDownload&) = delete;

  const std::string& url() const { return url_; }
  // Until n bytes are here, the fetch ended, or `stop` is set; the fetch's error, if any.
  Status wait_for_len(std::uint64_t n, const std::atomic<bool>& stop) const;
  // The same, giving up at `deadline` with an error that tells how many bytes came.
  Status wait_for_len_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline) const;
  std::optional<std::string> error_message() const;
  std::vector<std::uint8_t> snapshot_prefix(std::size_t n) const;
  std::uint64_t len() const;
  bool is_complete() const { return complete_.load(std::memory_order_acquire); }

  // Copies bytes buffered at `position`: how many (0 when none are there yet).
  Result<std::size_t> copy_at(std::uint64_t position, std::span<std::uint8_t> out) const;
  // Waits up to `limit` for more than `position` bytes or the end.
  void wait_past(std::uint64_t position, std::chrono::milliseconds limit) const;

  // The fetch side.
  // False once the download should stop (cap reached, nobody wants it): the chunk is refused.
  bool append(std::span<const std::uint8_t> chunk);
  void finish(std::optional<std::string> error);
  bool is_abandoned() const { return abandoned_.load(std::memory_order_acquire); }
  // Ends the fetch, one waiting on a silent server included; the bytes here stay readable.
  void abandon();
  const std::shared_ptr<CancellationToken>& cancellation() const { return cancellation_; }

 private:
  std::string url_;
  DownloadLimits limits_;
  mutable std::mutex mutex_;  // guards head_, spill_fd_, length_, error_
  mutable std::condition_variable data_ready_;
  std::vector<std::uint8_t> head_;
  int spill_fd_ = -1;
  std::uint64_t length_ = 0;
  std::optional<std::string> error_;
  std::atomic<bool> complete_{false};
  std::atomic<bool> abandoned_{false};
  const std::shared_ptr<CancellationToken> cancellation_ = std::make_shared<CancellationToken>();
};

// The running downloads by URL and their fetch threads, owned by the exclusive engine. A fetch
// runs for those who hold its download: when the last holder lets go (the play ended, failed,
// was stopped or replaced) the fetch ends and closes its connection, so an endless body is not
// read on for nobody. Going away stops every fetch and joins it.
class HttpDownloads {
 public:
  HttpDownloads() = default;
  ~HttpDownloads();
  HttpDownloads(const HttpDownloads&) = delete;
  HttpDownloads& operator=(const HttpDownloads&) = delete;

  // The download of this URL, started when none is running. Every connection a started fetch
  // opens, for the URL and for each redirect, must pass `judge` (none: any connection).
  std::shared_ptr<HttpDownload> share(const std::string& url, DownloadLimits limits = {},
                                      HttpConnectJudge judge = {});
  // Forgets the URL's download (holders keep reading theirs).
  void finish(const std::string& url);

 private:
  void run_fetch(const std::shared_ptr<HttpDownload>& download, const HttpConnectJudge& judge, std::stop_token stop);
  // Forgets `download` when it is still the one its URL maps to.
  void forget(const HttpDownload& download);

  std::mutex mutex_;  // guards by_url_
  // The holders' handles, not the downloads themselves: an entry nobody holds is a fetch ending.
  std::map<std::string, std::weak_ptr<HttpDownload>> by_url_;
  // Last: the fetches are joined before the map they take themselves out of goes.
  runtime::BackgroundTasks fetches_;
};

// A blocking reader over a download, giving up (end of data) once `stop` is set.
class SeekableHttpReader final : public dsd_demuxer::DsdReader {
 public:
  SeekableHttpReader(std::shared_ptr<HttpDownload> download, std::shared_ptr<std::atomic<bool>> stop)
      : download_(std::move(download)), stop_(std::move(stop)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Status seek(std::uint64_t position) override;
  std::optional<std::uint64_t> size() const override;
  // Relative to the end; refused while the length is not known yet (an endless stream has none).
  Status seek_from_end(std::int64_t offset);
  std::uint64_t position() const { return position_; }

 private:
  std::shared_ptr<HttpDownload> download_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::uint64_t position_ = 0;
};

}  // namespace corvane::local_output
