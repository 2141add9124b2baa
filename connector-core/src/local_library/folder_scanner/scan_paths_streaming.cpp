#include "local_library/folder_scanner/scan_paths_streaming.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "local_library/folder_scanner/audio_files.hpp"
#include "local_library/folder_scanner/folder_walk.hpp"
#include "local_library/folder_scanner/track_metadata.hpp"
#include "local_library/sources/source_health.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::folder_scanner {

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kScanPathsStreamingTarget = "corvane_connector_core::scanner";
constexpr std::uint32_t kDetailedWalkErrors = 20;
constexpr std::uint64_t kWalkProgressEvery = 500;
constexpr std::uint32_t kProgressEvery = 50;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string debug_text(std::string_view text) { return fmt::format("{:?}", text); }
std::string debug_path(const stdfs::path& path) { return debug_text(lossy_text(path)); }

struct WalkedFile {
  stdfs::path path;
  std::size_t source_position = 0;
  std::size_t entry_position = 0;  // of its index entry
};

struct SourceCounters {
  std::uint64_t entries_seen = 0;
  std::uint64_t files_seen = 0;
  std::uint64_t audio_matched = 0;
  std::uint64_t walk_errors = 0;
  // The first error after which the source's list of files may miss some that are there.
  std::optional<std::string> unfinished_by;
};

struct Received {
  std::size_t changed_position = 0;
  ScannedTrack track;
  bool read_failed = false;
};

// A bounded hand-over from the workers to the scanning thread. Senders block while it is full;
// once the receiver is gone, sends return false and the record is dropped.
class RecordChannel {
 public:
  RecordChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  bool send(Received record) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(record));
    not_empty_.notify_one();
    return true;
  }
  void sender_done() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    not_empty_.notify_all();
  }
  std::optional<Received> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    Received record = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return record;
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Received> queue_;
  const std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

// The tag-reading workers: they start only once all of them exist, so a pool that cannot be
// built reads nothing.
class MetadataPool {
 public:
  MetadataPool() = default;
  MetadataPool(const MetadataPool&) = delete;
  MetadataPool& operator=(const MetadataPool&) = delete;
  ~MetadataPool() { join(); }

  // Starts `count` workers running `work`; false (with the error) when a thread cannot be made.
  bool start(unsigned count, const std::function<void()>& work, std::string& error) {
    try {
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, &work] {
          {
            std::unique_lock lock(mutex_);
            go_signal_.wait(lock, [&] { return released_; });
            if (aborted_) return;
          }
          work();
        });
      }
    } catch (const std::exception& failure) {
      error = failure.what();
      release(true);
      join();
      return false;
    }
    release(false);
    return true;
  }
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void release(bool abort) {
    std::lock_guard lock(mutex_);
    released_ = true;
    aborted_ = abort;
    go_signal_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable go_signal_;
  bool released_ = false;
  bool aborted_ = false;
  std::vector<std::thread> threads_;
};

class StreamingScan {
 public:
  StreamingScan(std::shared_ptr<permissions::WarnedFolders> warned_folders, ScanCancel& cancel,
                const std::vector<ScanSource>& sources, library_index::LibraryIndex* index,
                const std::set<std::string>& force_full, const CoverStore& cover_store,
                const ProgressCallback& on_progress, const BatchCallback& on_batch)
      : warned_folders_(std::move(warned_folders)),
        cancel_(cancel),
        sources_(sources),
        index_(index),
        force_full_(force_full),
        cover_store_(cover_store),
        on_progress_(on_progress),
        on_batch_(on_batch) {}

  ScanSummary run();

 private:
  bool cancelled() const { return cancel_.requested(); }
  void progress(std::string phase, std::uint32_t found, std::uint32_t processed, std::uint32_t albums, float percent,
                float eta, std::string current_file = {}) {
    if (!on_progress_) return;
    ScanProgress record;
    record.files_found = found;
    record.files_processed = processed;
    record.albums_identified = albums;
    record.current_file = std::move(current_file);
    record.percent = percent;
    record.eta_seconds = eta;
    record.phase = std::move(phase);
    on_progress_(record);
  }

  void scan_source(std::size_t position);
  SourceCounters walk_source(std::size_t position, bool use_index);
  void handle_walk_item(const WalkItem& item, std::size_t position, bool use_index, SourceCounters& counters,
                        Clock::time_point walk_start);
  void record_audio_file(const stdfs::path& path, std::size_t position, bool use_index, SourceCounters& counters);
  void mark_unchanged_seen();
  ScanSummary summary_base() const;
  std::map<std::string, std::vector<std::string>> seen_paths_by_source() const;
  ScanSummary read_changed_files();
  void receive_records(RecordChannel& channel);
  void write_index_entries();

  const std::shared_ptr<permissions::WarnedFolders> warned_folders_;
  ScanCancel& cancel_;
  const std::vector<ScanSource>& sources_;
  library_index::LibraryIndex* index_;
  const std::set<std::string>& force_full_;
  const CoverStore& cover_store_;
  const ProgressCallback& on_progress_;
  const BatchCallback& on_batch_;

  Clock::time_point start_ = Clock::now();
  std::string scan_run_id_;
  bool incremental_ = false;
  double walk_seconds_ = 0;

  std::uint32_t walk_errors_ = 0;
  std::uint32_t hidden_ = 0;
  std::uint32_t pruned_ = 0;
  std::uint32_t unchanged_ = 0;
  std::uint32_t changed_ = 0;
  std::uint32_t tracks_emitted_ = 0;
  std::atomic<std::uint32_t> metadata_failures_{0};
  unsigned worker_count_ = 0;

  std::vector<std::string> skipped_sources_;
  std::vector<library_index::IndexEntry> entries_;
  // Per index entry: an unchanged file, or a changed one whose record arrived (read or not).
  std::vector<bool> entry_recorded_;
  std::vector<std::string> unchanged_keys_;
  std::vector<WalkedFile> changed_files_;
  std::unordered_set<std::string> album_folders_;
  std::vector<ScannedTrack> batch_;
};

void StreamingScan::record_audio_file(const stdfs::path& path, std::size_t position, bool use_index,
                                      SourceCounters& counters) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const std::error_code error(errno, std::generic_category());
    ++walk_errors_;
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] stat failed for {}: {}", lossy_text(path), error.message());
    if (!counters.unfinished_by && !is_nothing_to_list(error.value())) {
      counters.unfinished_by = "stat failed for " + lossy_text(path) + ": " + error.message();
    }
    return;
  }
  const std::int64_t mtime_ns =
      info.st_mtim.tv_sec < 0 ? 0 : info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec;
  const std::int64_t size = info.st_size;
  std::string key = library_index::normalize_path(path.native());
  bool unchanged = false;
  if (index_ != nullptr && use_index) {
    auto row = index_->lookup(key);
    if (!row) {
      CORVANE_LOG_DEBUG(kScanPathsStreamingTarget, "[Scanner] index lookup error for {}: {}", key, row.error().message);
    } else if (*row) {
      unchanged = (*row)->mtime_ns == mtime_ns && (*row)->size_bytes == size;
    }
  }
  entries_.push_back(library_index::IndexEntry{key, sources_[position].id, scan_run_id_, mtime_ns, size, 0});
  entry_recorded_.push_back(unchanged);
  if (unchanged) {
    ++unchanged_;
    unchanged_keys_.push_back(std::move(key));
  } else {
    ++changed_;
    changed_files_.push_back(WalkedFile{path, position, entries_.size() - 1});
  }
}

void StreamingScan::handle_walk_item(const WalkItem& item, std::size_t position, bool use_index,
                                     SourceCounters& counters, Clock::time_point walk_start) {
  const ScanSource& source = sources_[position];
  ++counters.entries_seen;
  if (counters.entries_seen % kWalkProgressEvery == 0) {
    const stdfs::path last = item.is_error ? item.error_path.value_or(stdfs::path()) : item.path;
    CORVANE_LOG_INFO(kScanPathsStreamingTarget,
                     "[scan-diag] walk progress: source={}, entries_seen={}, files_seen={}, audio_matched={}, "
                     "errors={}, elapsed_ms={}, last_entry={}",
                     debug_text(source.path), counters.entries_seen, counters.files_seen, counters.audio_matched,
                     counters.walk_errors, millis_since(walk_start), debug_path(last));
  }
  if (item.is_error) {
    ++walk_errors_;
    ++counters.walk_errors;
    if (counters.walk_errors <= kDetailedWalkErrors) {
      const std::string path_text = item.error_path ? "Some(" + debug_path(*item.error_path) + ")" : "None";
      const std::string kind_text = item.io_error ? "Some(" + debug_text(item.io_error->message()) + ")" : "None";
      CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[scan-diag] walk_error: path={}, err={}, io_kind={}", path_text, item.error_text,
                       kind_text);
    }
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] walk error: {}", item.error_text);
    if (!counters.unfinished_by && leaves_walk_unfinished(item)) counters.unfinished_by = item.error_text;
    return;
  }
  if (!item.is_regular_file) return;
  if (!is_audio_file(item.path)) return;
  ++counters.files_seen;
  ++counters.audio_matched;
  if (is_hidden_or_metadata_file(item.path)) {
    ++hidden_;
    return;
  }
  record_audio_file(item.path, position, use_index, counters);
}

SourceCounters StreamingScan::walk_source(std::size_t position, bool use_index) {
  const ScanSource& source = sources_[position];
  SourceCounters counters;
  const Clock::time_point walk_start = Clock::now();
  const auto prune = [this](const stdfs::path& path, bool is_directory) {
    if (!is_skipped_directory(path, is_directory)) return false;
    ++pruned_;
    CORVANE_LOG_DEBUG(kScanPathsStreamingTarget, "[Scanner] skipping directory: {}", lossy_text(path));
    return true;
  };
  const auto visit = [&](const WalkItem& item) {
    if (cancelled()) return false;
    handle_walk_item(item, position, use_index, counters, walk_start);
    return true;
  };
  walk_folder(stdfs::path(source.path), prune, visit);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget,
                   "[scan-diag] walk done: source={}, entries_seen={}, files_seen={}, audio_files_matched={}, "
                   "walk_errors={}, elapsed_ms={}",
                   debug_text(source.path), counters.entries_seen, counters.files_seen, counters.audio_matched,
                   counters.walk_errors, millis_since(walk_start));
  return counters;
}

void StreamingScan::scan_source(std::size_t position) {
  const ScanSource& source = sources_[position];
  const bool force_full = force_full_.contains(source.id);
  const bool use_index = !force_full && incremental_;
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] db_check: source_id={}, force_full={}, use_index={}", source.id, force_full,
                   use_index);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] scan start: source_id={}, raw_path={}, os=linux, family={}", source.id,
                   debug_text(source.path), debug_text("unix"));
  std::error_code canonical_error;
  const stdfs::path canonical = stdfs::canonical(stdfs::path(source.path), canonical_error);
  if (canonical_error) {
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[scan-diag] canonicalize FAILED: input={}, err={}", debug_text(source.path),
                     canonical_error.message());
  } else {
    CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] canonicalize: input={}, output={}", debug_text(source.path),
                     debug_path(canonical));
  }
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] access_check start: path={}", debug_text(source.path));
  Clock::time_point check_start = Clock::now();
  bool accessible = source_health::scan_time_access_check(warned_folders_, source.path);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] access_check done: path={}, result={}, elapsed_ms={}", debug_text(source.path),
                   accessible, millis_since(check_start));
  if (!accessible) {
    skipped_sources_.push_back(source.id);
    diagnostic_log::log("warn", "library",
                        "Source offline — skipped: " + scan_paths_streaming_detail::offline_source_label(source.path),
                        nlohmann::json{{"source_id", source.id.substr(0, std::min<std::size_t>(8, source.id.size()))}});
    progress("skipped", 0, 0, 0, 0, 0, "Skipped: '" + source.path + "' offline");
    return;
  }
  const SourceCounters walked = walk_source(position, use_index);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] post-walk access_check start: path={}", debug_text(source.path));
  check_start = Clock::now();
  accessible = source_health::scan_time_access_check(warned_folders_, source.path);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[scan-diag] post-walk access_check done: path={}, result={}, elapsed_ms={}",
                   debug_text(source.path), accessible, millis_since(check_start));
  if (!accessible) {
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] source went offline mid-scan — marking incomplete: {}", source.path);
    skipped_sources_.push_back(source.id);
  } else if (walked.unfinished_by) {
    // The files the walk found stay in the scan; only the list of them is no account of the
    // source, so the reconcile passes the source over as it does an offline one.
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] walk of {} did not finish — marking incomplete: {}", source.path,
                     *walked.unfinished_by);
    skipped_sources_.push_back(source.id);
  }
}

void StreamingScan::mark_unchanged_seen() {
  if (index_ == nullptr) return;
  for (std::size_t at = 0; at < unchanged_keys_.size(); at += kIndexChunk) {
    const auto end = unchanged_keys_.begin() + static_cast<std::ptrdiff_t>(std::min(at + kIndexChunk, unchanged_keys_.size()));
    const std::vector<std::string> chunk(unchanged_keys_.begin() + static_cast<std::ptrdiff_t>(at), end);
    if (auto marked = index_->mark_seen(scan_run_id_, chunk); !marked) {
      CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] index mark_seen failed: {}", marked.error().message);
    }
  }
}

ScanSummary StreamingScan::summary_base() const {
  ScanSummary summary;
  summary.duration_secs = static_cast<float>(seconds_since(start_));
  summary.walk_errors = walk_errors_;
  summary.excluded_hidden = hidden_;
  summary.excluded_dirs = pruned_;
  summary.files_unchanged = unchanged_;
  summary.files_new_or_changed = changed_;
  summary.incremental_enabled = incremental_;
  summary.skipped_sources = skipped_sources_;
  return summary;
}

std::map<std::string, std::vector<std::string>> StreamingScan::seen_paths_by_source() const {
  std::map<std::string, std::vector<std::string>> seen;
  const std::set<std::string> skipped(skipped_sources_.begin(), skipped_sources_.end());
  for (const auto& entry : entries_) {
    if (skipped.contains(entry.source_id)) continue;
    seen[entry.source_id].push_back(entry.file_path);
  }
  return seen;
}

void StreamingScan::receive_records(RecordChannel& channel) {
  std::uint32_t received = 0;
  std::uint32_t last_bucket = 0;
  const std::uint32_t total = changed_ + unchanged_;
  while (auto record = channel.receive()) {
    if (cancelled()) {
      channel.close_receiver();
      break;
    }
    ++received;
    entry_recorded_[changed_files_[record->changed_position].entry_position] = !record->read_failed;
    const stdfs::path parent = stdfs::path(record->track.file_path).parent_path();
    if (!parent.empty()) album_folders_.insert(parent.string());
    batch_.push_back(std::move(record->track));
    if (batch_.size() == kBatchSize) {
      tracks_emitted_ += static_cast<std::uint32_t>(batch_.size());
      if (on_batch_) on_batch_(batch_);
      batch_.clear();
      batch_.reserve(kBatchSize);
    }
    if (received % kProgressEvery != 0) continue;
    const double elapsed = seconds_since(start_);
    const double rate = received / std::max(elapsed - walk_seconds_, 0.001);
    const double left = changed_ > received ? changed_ - received : 0;
    const double eta = rate > 0 ? left / rate : 0;
    const double percent = static_cast<double>(received + unchanged_) / total * 100.0;
    progress("reading_metadata", total, received + unchanged_, static_cast<std::uint32_t>(album_folders_.size()),
             static_cast<float>(percent), static_cast<float>(eta));
    const std::uint32_t bucket = percent <= 0 ? 0 : static_cast<std::uint32_t>(std::floor(percent / 10.0)) * 10;
    if (bucket > last_bucket && bucket < 101) {
      diagnostic_log::log("info", "library", fmt::format("Scan progress: {}%", bucket),
                          nlohmann::json{{"processed", received + unchanged_},
                                         {"total", total},
                                         {"elapsed_s", static_cast<std::uint64_t>(elapsed)}});
      last_bucket = bucket;
    }
  }
}

void StreamingScan::write_index_entries() {
  if (index_ == nullptr) return;
  const std::int64_t now = std::max<std::int64_t>(0, time::unix_seconds(std::chrono::system_clock::now()));
  std::vector<library_index::IndexEntry> recorded;
  recorded.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!entry_recorded_[i]) continue;
    recorded.push_back(entries_[i]);
    recorded.back().last_scanned_at = now;
  }
  for (std::size_t at = 0; at < recorded.size(); at += kIndexChunk) {
    const auto begin = recorded.begin() + static_cast<std::ptrdiff_t>(at);
    const std::vector<library_index::IndexEntry> chunk(begin, begin + static_cast<std::ptrdiff_t>(std::min(kIndexChunk, recorded.size() - at)));
    if (auto written = index_->upsert_batch(chunk); !written) {
      CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] index upsert_batch failed: {}", written.error().message);
    }
  }
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] index updated: {} entries (run {})", recorded.size(), scan_run_id_.substr(0, 8));
}

ScanSummary StreamingScan::read_changed_files() {
  const unsigned hardware = std::thread::hardware_concurrency();
  worker_count_ = hardware == 0 ? 4 : std::min(hardware, kMaxWorkers);
  FolderCoverMap covers;
  const std::vector<ScanSource> sources = sources_;
  std::atomic<std::size_t> next{0};
  std::optional<RecordChannel> channel;
  const std::function<void()> work = [&] {
    while (true) {
      const std::size_t at = next.fetch_add(1);
      if (at >= changed_files_.size()) break;
      if (cancelled()) continue;
      const WalkedFile& file = changed_files_[at];
      std::optional<FolderCover> folder_cover;
      if (file.path.has_parent_path()) folder_cover = lookup_folder_cover(file.path.parent_path(), covers, cover_store_);
      MetadataRead read = read_metadata_outcome(file.path, std::move(folder_cover), cover_store_, metadata_failures_);
      if (!read.track) {
        CORVANE_LOG_DEBUG(kScanPathsStreamingTarget, "[Scanner] metadata extraction failed: {}", lossy_text(file.path));
        continue;
      }
      if (file.source_position < sources.size()) read.track->source_root = sources[file.source_position].path;
      channel->send(Received{at, std::move(*read.track), read.read_failed});
    }
    channel->sender_done();
  };
  auto pool = std::make_unique<MetadataPool>();
  std::string error;
  channel.emplace(kChannelCapacity, worker_count_);
  if (!pool->start(worker_count_, work, error)) {
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] thread pool build failed ({}) — retrying with 1 thread", error);
    pool = std::make_unique<MetadataPool>();
    channel.emplace(kChannelCapacity, 1);
    if (!pool->start(1, work, error)) {
      CORVANE_LOG_ERROR(kScanPathsStreamingTarget, "[Scanner] cannot build metadata thread pool: {}", error);
      ScanSummary summary = summary_base();
      summary.metadata_failures = changed_;
      return summary;
    }
  }
  batch_.reserve(kBatchSize);
  receive_records(*channel);
  if (!batch_.empty()) {
    tracks_emitted_ += static_cast<std::uint32_t>(batch_.size());
    if (on_batch_) on_batch_(batch_);
    batch_.clear();
  }
  // Workers still busy after a cancellation return at their next check; records they still
  // send are dropped by the closed channel.
  channel->close_receiver();
  pool->join();
  write_index_entries();

  const std::uint32_t total = changed_ + unchanged_;
  const std::uint32_t albums = static_cast<std::uint32_t>(album_folders_.size());
  const std::uint32_t failures = metadata_failures_.load();
  const double total_seconds = seconds_since(start_);
  progress("complete", total, total, albums, 100, 0);
  diagnostic_log::log("info", "library", "Scan completed",
                      nlohmann::json{{"total_tracks", tracks_emitted_},
                                     {"total_albums", albums},
                                     {"metadata_failures", failures},
                                     {"walk_errors", walk_errors_},
                                     {"elapsed_s", static_cast<std::uint64_t>(total_seconds)}});
  CORVANE_LOG_INFO(kScanPathsStreamingTarget,
                   "[Scanner] completed: {} tracks ({} extracted, {} unchanged), {} albums in {:.1f}s ({} threads, "
                   "walk {:.1f}s + metadata {:.1f}s)",
                   tracks_emitted_, changed_, unchanged_, albums, total_seconds, worker_count_, walk_seconds_,
                   total_seconds - walk_seconds_);
  if (hidden_ != 0 || pruned_ != 0) {
    CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] excluded {} hidden/metadata files, {} skipped directories", hidden_, pruned_);
  }
  if (walk_errors_ != 0) {
    CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] {} walk errors (permission denied, broken symlinks, etc.)", walk_errors_);
  }
  if (failures != 0) CORVANE_LOG_WARN(kScanPathsStreamingTarget, "[Scanner] {} files failed metadata extraction", failures);
  ScanSummary summary = summary_base();
  summary.total_tracks = tracks_emitted_;
  summary.total_albums = albums;
  summary.metadata_failures = failures;
  summary.seen_paths_by_source = seen_paths_by_source();
  return summary;
}

ScanSummary StreamingScan::run() {
  cancel_.clear();
  diagnostic_log::log("info", "library", "Library scan started",
                      nlohmann::json{{"source_paths", sources_.size()}, {"trigger", "manual"}});
  scan_run_id_ = random::uuid_v4_text();
  const bool switch_on = scan_paths_streaming_detail::incremental_switch_on();
  incremental_ = index_ != nullptr && switch_on;
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] incremental_scan_enabled={} (index={}, env={}, force_full_sources={})",
                   incremental_, index_ != nullptr, switch_on, fmt::format("{}", force_full_));
  progress("walking", 0, 0, 0, 0, 0);

  for (std::size_t position = 0; position < sources_.size(); ++position) {
    if (cancelled()) break;
    scan_source(position);
  }

  const std::uint32_t total = changed_ + unchanged_;
  walk_seconds_ = seconds_since(start_);
  CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] walk complete: {} files in {:.1f}s ({} unchanged, {} need extraction)", total,
                   walk_seconds_, unchanged_, changed_);
  progress("walk_complete", total, unchanged_, 0, total == 0 ? 0.0f : static_cast<float>(unchanged_) / total * 100.0f,
           0);
  mark_unchanged_seen();

  if (cancelled() || total == 0) {
    progress(cancelled() ? "cancelled" : "complete", total, total, 0, 100, 0);
    return summary_base();
  }
  if (changed_ == 0) {
    CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] all {} files unchanged — skipping metadata extraction", unchanged_);
    progress("complete", total, total, 0, 100, 0);
    CORVANE_LOG_INFO(kScanPathsStreamingTarget, "[Scanner] completed (incremental, 0 changes): {:.1f}s total, walk {:.1f}s",
                     seconds_since(start_), walk_seconds_);
    ScanSummary summary = summary_base();
    summary.seen_paths_by_source = seen_paths_by_source();
    return summary;
  }
  return read_changed_files();
}

}  // namespace

namespace scan_paths_streaming_detail {

bool incremental_switch_on() {
  const char* value = std::getenv("CORVANE_INCREMENTAL_SCAN");
  if (value == nullptr) return true;
  const std::string_view text(value);
  return !(text == "0" || ascii::lower(text) == "false");
}

std::string offline_source_label(const std::string& path) {
  std::vector<std::string> components;
  const stdfs::path as_path(path);
  for (const auto& component : as_path) {
    const std::string text = component.string();
    if (text.empty()) continue;  // a trailing separator
    components.push_back(text);
  }
  const std::size_t first = components.size() > 2 ? components.size() - 2 : 0;
  std::string joined;
  for (std::size_t i = first; i < components.size(); ++i) {
    if (i > first) joined += "/";
    joined += components[i];
  }
  return ".../" + joined;
}

}  // namespace scan_paths_streaming_detail

ScanSummary scan_paths_streaming(const std::shared_ptr<permissions::WarnedFolders>& warned_folders,
                                 ScanCancel& cancel, const std::vector<ScanSource>& sources,
                                 library_index::LibraryIndex* index,
                                 const std::set<std::string>& force_full_sources, const CoverStore& covers,
                                 const ProgressCallback& on_progress, const BatchCallback& on_batch) {
  return StreamingScan(warned_folders, cancel, sources, index, force_full_sources, covers, on_progress, on_batch).run();
}

}  // namespace corvane::folder_scanner
