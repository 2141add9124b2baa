#include "proxy/transcode_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/poison_mutex.hpp"
#include "logging/proxy_log.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::proxy {
namespace {

constexpr std::size_t kFileWriteBytes = 1024 * 1024;

Status write_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("write transcode cache file: {}", std::strerror(n < 0 ? errno : EIO)));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// An unnamed file in the private folder: nothing is left behind whatever way the process ends.
Result<int> open_spill_file(const std::filesystem::path& dir) {
  if (auto made = fs::create_private_dirs(dir); !made) return std::move(made).error();
  // A folder that already existed keeps other people out too.
  ::chmod(dir.c_str(), 0700);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / "body-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("create transcode cache file: {}", std::strerror(errno)));
  ::unlink(pattern.c_str());
  return fd;
}

std::filesystem::path default_spill_dir() { return auth::app_cache_dir() / "transcode"; }

}  // namespace

CachedBody::CachedBody(std::string bytes) : bytes_(std::move(bytes)), size_(bytes_.size()) {}
CachedBody::CachedBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

CachedBody::~CachedBody() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> CachedBody::read(std::uint64_t offset, std::uint64_t length) const {
  if (offset >= size_) return std::string();
  length = std::min(length, size_ - offset);
  if (fd_ < 0) return bytes_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("read transcode cache file: {}", std::strerror(n < 0 ? errno : EIO)));
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

CacheBodyWriter::CacheBodyWriter(std::uint64_t spill_threshold, std::filesystem::path spill_dir)
    : spill_threshold_(spill_threshold), spill_dir_(std::move(spill_dir)) {}

CacheBodyWriter::~CacheBodyWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status CacheBodyWriter::spill() {
  auto opened = open_spill_file(spill_dir_);
  if (!opened) return std::move(opened).error();
  fd_ = *opened;
  auto written = write_at(fd_, 0, std::span(reinterpret_cast<const std::uint8_t*>(memory_.data()), memory_.size()));
  // Held past the spill, the memory body would stay resident for the rest of the conversion.
  std::string().swap(memory_);
  return written;
}

Status CacheBodyWriter::flush_pending() {
  const std::uint64_t at = size_ - pending_.size();
  auto written = write_at(fd_, at, std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
  pending_.clear();
  return written;
}

Status CacheBodyWriter::write(std::span<const std::uint8_t> bytes) {
  // Moved before the bytes that pass the threshold are added: the memory body never grows
  // past it.
  if (fd_ < 0 && bytes.size() > spill_threshold_ - std::min(size_, spill_threshold_)) {
    if (auto spilled = spill(); !spilled) return spilled;
  }
  if (fd_ < 0) {
    // Room for the whole threshold at once, which costs memory only as it is written: grown
    // step by step, the body would be copied at each step, twice its size for a moment.
    if (memory_.capacity() < spill_threshold_) memory_.reserve(static_cast<std::size_t>(spill_threshold_));
    memory_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_ += bytes.size();
    return {};
  }
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_ += bytes.size();
  if (pending_.size() >= kFileWriteBytes) return flush_pending();
  return {};
}

Status CacheBodyWriter::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset) return fail("overwrite past the end of the body");
  if (fd_ < 0) {
    std::memcpy(memory_.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  if (auto flushed = flush_pending(); !flushed) return flushed;
  return write_at(fd_, offset, bytes);
}

Result<CachedBodyHandle> CacheBodyWriter::seal() {
  if (fd_ < 0) {
    // The bound counts bytes held: a body keeps no spare capacity of its growth.
    memory_.shrink_to_fit();
    return CachedBodyHandle(new CachedBody(std::move(memory_)));
  }
  if (auto flushed = flush_pending(); !flushed) return std::move(flushed).error();
  const int fd = std::exchange(fd_, -1);
  return CachedBodyHandle(new CachedBody(fd, size_));
}

struct InFlight {
  std::mutex mutex;  // guards done, result
  std::condition_variable finished;
  bool done = false;
  std::optional<Result<CachedBodyHandle>> result;
};

struct CacheEntry {
  CachedBodyHandle body;
  std::list<std::string>::iterator recency;  // position in State::recency
};

struct TranscodeCache::State {
  TranscodeCacheLimits limits;
  struct Tables {
    std::unordered_map<std::string, CacheEntry> entries;
    std::list<std::string> recency;  // most recent first
    std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight;
    std::uint64_t memory_bytes = 0;
    std::uint64_t disk_bytes = 0;
  };
  PoisonMutex<Tables> tables;

  PoisonMutex<Tables>::Guard lock() {
    auto guard = tables.lock();
    if (guard.was_poisoned()) log_line(LogLevel::warn, "[Proxy] recovering poisoned mutex: TRANSCODE_CACHE");
    return guard;
  }

  static void remove(Tables& t, std::unordered_map<std::string, CacheEntry>::iterator found) {
    (found->second.body->in_memory() ? t.memory_bytes : t.disk_bytes) -= found->second.body->size();
    t.recency.erase(found->second.recency);
    t.entries.erase(found);
  }

  void evict_to_limits(Tables& t) {
    while ((t.memory_bytes > limits.memory_bytes || t.disk_bytes > limits.disk_bytes) && !t.recency.empty()) {
      // The least recently used body of the kind that is over its bound goes first.
      const bool memory_over = t.memory_bytes > limits.memory_bytes;
      bool removed = false;
      for (auto it = t.recency.end(); it != t.recency.begin() && !removed;) {
        --it;
        const auto found = t.entries.find(*it);
        if (found->second.body->in_memory() == memory_over) {
          remove(t, found);
          removed = true;
        }
      }
      if (!removed) break;
    }
  }

  void insert_locked(Tables& t, const std::string& key, CachedBodyHandle body) {
    if (const auto found = t.entries.find(key); found != t.entries.end()) remove(t, found);
    const std::uint64_t bound = body->in_memory() ? limits.memory_bytes : limits.disk_bytes;
    if (body->size() > bound) return;
    (body->in_memory() ? t.memory_bytes : t.disk_bytes) += body->size();
    t.recency.push_front(key);
    t.entries.emplace(key, CacheEntry{std::move(body), t.recency.begin()});
    evict_to_limits(t);
  }
};

TranscodeCache::TranscodeCache(TranscodeCacheLimits limits) : state_(std::make_unique<State>()) {
  if (limits.spill_dir.empty()) limits.spill_dir = default_spill_dir();
  limits.spill_threshold = std::min(limits.spill_threshold, limits.memory_bytes);
  state_->limits = std::move(limits);
}

TranscodeCache::~TranscodeCache() = default;

CachedBodyHandle TranscodeCache::get(const std::string& key) {
  auto t = state_->lock();
  const auto found = t->entries.find(key);
  if (found == t->entries.end()) return nullptr;
  t->recency.splice(t->recency.begin(), t->recency, found->second.recency);
  return found->second.body;
}

void TranscodeCache::insert(const std::string& key, CachedBodyHandle body) {
  auto t = state_->lock();
  state_->insert_locked(*t, key, std::move(body));
}

Result<TranscodeCache::Outcome> TranscodeCache::get_or_convert(const std::string& key, const Conversion& convert) {
  std::shared_ptr<InFlight> flight;
  bool owner = false;
  {
    auto t = state_->lock();
    if (const auto found = t->entries.find(key); found != t->entries.end()) {
      t->recency.splice(t->recency.begin(), t->recency, found->second.recency);
      return Outcome{found->second.body, false};
    }
    auto& slot = t->in_flight[key];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      owner = true;
    }
    flight = slot;
  }
  if (!owner) {
    std::unique_lock wait(flight->mutex);
    flight->finished.wait(wait, [&] { return flight->done; });
    if (!*flight->result) return flight->result->error();
    return Outcome{flight->result->value(), false};
  }

  Result<CachedBodyHandle> result = [&]() -> Result<CachedBodyHandle> {
    CacheBodyWriter writer(state_->limits.spill_threshold, state_->limits.spill_dir);
    if (auto converted = convert(writer); !converted) return std::move(converted).error();
    return writer.seal();
  }();
  {
    auto t = state_->lock();
    if (result) state_->insert_locked(*t, key, *result);
    t->in_flight.erase(key);
  }
  {
    std::lock_guard done(flight->mutex);
    flight->result = result;
    flight->done = true;
  }
  flight->finished.notify_all();
  if (!result) return std::move(result).error();
  return Outcome{*result, true};
}

std::uint64_t TranscodeCache::memory_bytes() const {
  auto t = state_->lock();
  return t->memory_bytes;
}

std::uint64_t TranscodeCache::disk_bytes() const {
  auto t = state_->lock();
  return t->disk_bytes;
}

std::size_t TranscodeCache::entries() const {
  auto t = state_->lock();
  return t->entries.size();
}

void TranscodeCache::clear() {
  auto t = state_->lock();
  t->entries.clear();
  t->recency.clear();
  t->memory_bytes = 0;
  t->disk_bytes = 0;
}

std::string transcode_cache_key(std::string_view session_id, std::string_view route) {
  return fmt::format("{}:{}", session_id, route);
}

std::string dsd_pcm_flac_route_key(std::uint32_t pcm_rate) { return fmt::format("DsdToPcmFlac@{}", pcm_rate); }

}  // namespace corvane::proxy
