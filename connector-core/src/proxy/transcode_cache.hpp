#pragma once
// The cache of converted bodies a proxy listener keeps for all its routes: keyed by
// session and route, bounded in bytes with the least recently used body evicted first, and
// large bodies kept in unnamed files of a private folder (0700) under the cache directory
// instead of in memory. A body is converted at most once while it is cached: callers that ask
// for a key being converted wait for that conversion. Only a conversion that ended well is
// cached; a partial body never is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/byte_sink.hpp"
#include "common/result.hpp"

namespace corvane::proxy {

// An immutable converted body, in memory or in an unnamed file that lives as long as the body.
class CachedBody {
 public:
  ~CachedBody();
  CachedBody(const CachedBody&) = delete;
  CachedBody& operator=(const CachedBody&) = delete;

  std::uint64_t size() const { return size_; }
  bool in_memory() const { return fd_ < 0; }
  // Bytes [offset, offset + length), clipped to the body.
  Result<std::string> read(std::uint64_t offset, std::uint64_t length) const;

 private:
  friend class CacheBodyWriter;
  CachedBody(std::string bytes);
  CachedBody(int fd, std::uint64_t size);
  std::string bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

using CachedBodyHandle = std::shared_ptr<const CachedBody>;

struct TranscodeCacheLimits {
  // Bytes of bodies held in memory.
  std::uint64_t memory_bytes = 256ull * 1024 * 1024;
  // Bytes of bodies kept in files.
  std::uint64_t disk_bytes = 8ull * 1024 * 1024 * 1024;
  // A body that grows past this while it is written moves to a file.
  std::uint64_t spill_threshold = 16ull * 1024 * 1024;
  // Where the files go; empty for "transcode" in the cache directory.
  std::filesystem::path spill_dir;
};

// Fills one body: in memory, then in a file once it passes the spill threshold.
class CacheBodyWriter final : public audio::BodyWriter {
 public:
  CacheBodyWriter(std::uint64_t spill_threshold, std::filesystem::path spill_dir);
  ~CacheBodyWriter() override;
  CacheBodyWriter(const CacheBodyWriter&) = delete;
  CacheBodyWriter& operator=(const CacheBodyWriter&) = delete;

  Status write(std::span<const std::uint8_t> bytes) override;
  Status overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::uint64_t size() const override { return size_; }
  // The finished body; the writer is spent.
  Result<CachedBodyHandle> seal();

 private:
  Status spill();
  Status flush_pending();
  std::uint64_t spill_threshold_;
  std::filesystem::path spill_dir_;
  std::string memory_;
  std::string pending_;  // written to the file in large pieces
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class TranscodeCache {
 public:
  explicit TranscodeCache(TranscodeCacheLimits limits = {});
  ~TranscodeCache();
  TranscodeCache(const TranscodeCache&) = delete;
  TranscodeCache& operator=(const TranscodeCache&) = delete;

  CachedBodyHandle get(const std::string& key);
  // Replaces a body under the same key. A body larger than its bound is not kept.
  void insert(const std::string& key, CachedBodyHandle body);

  struct Outcome {
    CachedBodyHandle body;
    bool converted = false;  // this call ran the conversion (else: a hit, or another caller's)
  };
  using Conversion = std::function<Status(audio::BodyWriter& out)>;
  // The body under `key`, converting it when absent. Every caller waiting on one conversion
  // gets its outcome, the failure included; a failure caches nothing.
  Result<Outcome> get_or_convert(const std::string& key, const Conversion& convert);

  std::uint64_t memory_bytes() const;
  std::uint64_t disk_bytes() const;
  std::size_t entries() const;
  void clear();

  struct State;

 private:
  std::unique_ptr<State> state_;
};


// "{session id}:{route}".
std::string transcode_cache_key(std::string_view session_id, std::string_view route);
// The route part of a DSD → PCM FLAC conversion's key: renderers given different rates never
// share one body.
std::string dsd_pcm_flac_route_key(std::uint32_t pcm_rate);

}  // namespace corvane::proxy
