#include "local_output/exclusive_http_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/http_client.hpp"
#include "net/http_status.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::local_output {
namespace {

// An unlinked file only this process can reach, in our cache folder.
int open_spill_file() {
  std::error_code ignored;
  auto folder = auth::app_cache_dir();
  if (folder.empty()) folder = std::filesystem::temp_directory_path(ignored);
  std::filesystem::create_directories(folder, ignored);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// "HTTP 404 Not Found".
std::string status_text(int status) {
  std::string text = "HTTP " + std::to_string(status);
  if (const auto reason = http_status::reason_phrase(status); !reason.empty()) text += " " + std::string(reason);
  return text;
}

}  // namespace

void HttpDownloads::run_fetch(const std::shared_ptr<HttpDownload>& download, const HttpConnectJudge& judge,
                              std::stop_token stop) {
  HttpRequest request;
  request.url = download->url();
  request.max_redirects = 10;
  request.max_response_bytes = 0;  // the download keeps its own caps
  request.cancellation = download->cancellation();
  request.judge_connection = judge;
  // The owner going away ends the fetch, even one waiting on a silent server.
  const std::stop_callback cancel_on_stop(stop, [fetched = download.get()] { fetched->abandon(); });
  std::optional<std::string> status_error;
  request.on_head = [&](const HttpResponse& head) {
    if (head.is_success()) return true;
    status_error = status_text(head.status);
    return false;
  };
  request.on_body_chunk = [&](std::string_view chunk) {
    return download->append({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
  };
  const auto response = HttpClient().send(std::move(request));
  if (status_error) {
    download->finish(status_error);
  } else if (!response) {
    if (download->is_abandoned()) download->finish(std::nullopt);
    else if (download->len() > 0) download->finish("Body: " + response.error().message);
    else download->finish("HTTP: " + response.error().message);
  } else if (!response->is_success()) {
    download->finish(status_text(response->status));
  } else {
    download->finish(std::nullopt);
  }
  forget(*download);
}

HttpDownload::HttpDownload(std::string url, DownloadLimits limits) : url_(std::move(url)), limits_(limits) {}

HttpDownload::~HttpDownload() {
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

void HttpDownload::abandon() {
  abandoned_.store(true, std::memory_order_release);
  cancellation_->cancel();
}

bool HttpDownload::append(std::span<const std::uint8_t> chunk) {
  if (is_abandoned()) return false;
  {
    std::lock_guard lock(mutex_);
    if (length_ + chunk.size() > limits_.total_bytes) {
      error_ = "Body: download exceeds its cap of " + std::to_string(limits_.total_bytes) + " bytes";
      abandoned_.store(true, std::memory_order_release);
    } else {
      const std::size_t in_memory =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limits_.memory_bytes - std::min(length_, limits_.memory_bytes)));
      head_.insert(head_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(in_memory));
      const auto rest = chunk.subspan(in_memory);
      if (!rest.empty()) {
        if (spill_fd_ < 0) spill_fd_ = open_spill_file();
        std::size_t done = 0;
        while (spill_fd_ >= 0 && done < rest.size()) {
          const ssize_t wrote = ::pwrite(spill_fd_, rest.data() + done, rest.size() - done,
                                         static_cast<off_t>(length_ + in_memory + done - limits_.memory_bytes));
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) break;
          done += static_cast<std::size_t>(wrote);
        }
        if (done < rest.size()) {
          error_ = "Body: spill file: " + std::string(std::strerror(errno != 0 ? errno : EIO));
          abandoned_.store(true, std::memory_order_release);
        }
      }
      if (!is_abandoned()) length_ += chunk.size();
    }
  }
  data_ready_.notify_all();
  return !is_abandoned();
}

void HttpDownload::finish(std::optional<std::string> error) {
  {
    std::lock_guard lock(mutex_);
    if (error) error_ = std::move(error);
  }
  complete_.store(true, std::memory_order_release);
  data_ready_.notify_all();
}

Status HttpDownload::wait_for_len(std::uint64_t n, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mutex_);
  while (true) {
    if (length_ >= n || is_complete()) {
      if (error_) return Error(*error_);
      return {};
    }
    if (stop.load(std::memory_order_acquire)) return {};
    if (error_) return Error(*error_);
    data_ready_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Status HttpDownload::wait_for_len_until(std::uint64_t n, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  while (true) {
    if (length_ >= n || is_complete()) {
      if (error_) return Error(*error_);
      return {};
    }
    if (error_) return Error(*error_);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("only " + std::to_string(length_) + " of " + std::to_string(n) + " bytes arrived in time");
    }
    data_ready_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

std::optional<std::string> HttpDownload::error_message() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t HttpDownload::len() const {
  std::lock_guard lock(mutex_);
  return length_;
}

std::vector<std::uint8_t> HttpDownload::snapshot_prefix(std::size_t n) const {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(n, len())));
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = copy_at(done, std::span(out).subspan(done));
    if (!got || *got == 0) break;
    done += *got;
  }
  out.resize(done);
  return out;
}

Result<std::size_t> HttpDownload::copy_at(std::uint64_t position, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  if (position >= length_ || out.empty()) return std::size_t{0};
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length_ - position));
  if (position < head_.size()) {
    const std::size_t from_memory = std::min(count, head_.size() - static_cast<std::size_t>(position));
    std::memcpy(out.data(), head_.data() + position, from_memory);
    return from_memory;
  }
  const ssize_t got = ::pread(spill_fd_, out.data(), count, static_cast<off_t>(position - limits_.memory_bytes));
  if (got < 0) return Error("spill file: " + std::string(std::strerror(errno)));
  return static_cast<std::size_t>(got);
}

void HttpDownload::wait_past(std::uint64_t position, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (length_ > position || is_complete() || error_) return;
  data_ready_.wait_for(lock, limit);
}

HttpDownloads::~HttpDownloads() { fetches_.stop(); }

std::shared_ptr<HttpDownload> HttpDownloads::share(const std::string& url, DownloadLimits limits,
                                                   HttpConnectJudge judge) {
  std::lock_guard lock(mutex_);
  if (auto found = by_url_.find(url); found != by_url_.end()) {
    if (auto held = found->second.lock()) return held;
  }
  auto download = std::make_shared<HttpDownload>(url, limits);
  // What callers get is a handle whose last copy abandons the download; the fetch holds the
  // download itself, and the handle keeps it alive for its readers.
  std::shared_ptr<HttpDownload> handle(download.get(), [download](HttpDownload*) mutable {
    download->abandon();
    download.reset();
  });
  const auto started =
      fetches_.spawn("exclusive-fetch", [this, download, judge = std::move(judge)](std::stop_token stop) {
        run_fetch(download, judge, std::move(stop));
      });
  if (!started) {
    download->finish("HTTP: " + started.error().message);
    return handle;
  }
  by_url_.insert_or_assign(url, handle);
  return handle;
}

void HttpDownloads::finish(const std::string& url) {
  std::lock_guard lock(mutex_);
  by_url_.erase(url);
}

void HttpDownloads::forget(const HttpDownload& download) {
  std::lock_guard lock(mutex_);
  const auto found = by_url_.find(download.url());
  if (found == by_url_.end()) return;
  const auto held = found->second.lock();
  if (!held || held.get() == &download) by_url_.erase(found);
}

Result<std::size_t> SeekableHttpReader::read(std::span<std::uint8_t> buffer) {
  if (stop_ && stop_->load(std::memory_order_acquire)) return std::size_t{0};
  while (true) {
    if (auto error = download_->error_message()) return Error(*error);
    auto got = download_->copy_at(position_, buffer);
    if (!got) return std::move(got).error();
    if (*got > 0) {
      position_ += *got;
      return *got;
    }
    if (download_->is_complete()) {
      if (auto error = download_->error_message()) return Error(*error);
      return std::size_t{0};
    }
    download_->wait_past(position_, std::chrono::milliseconds(25));
    if (stop_ && stop_->load(std::memory_order_acquire)) return std::size_t{0};
  }
}

Status SeekableHttpReader::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

std::optional<std::uint64_t> SeekableHttpReader::size() const {
  if (!download_->is_complete()) return std::nullopt;
  return download_->len();
}

Status SeekableHttpReader::seek_from_end(std::int64_t offset) {
  if (!download_->is_complete()) return Error("seek from the end: the stream's length is not known yet");
  const auto end = static_cast<std::int64_t>(download_->len());
  position_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, end + offset));
  return {};
}

}  // namespace corvane::local_output
