#pragma once
// DSD files (DSF and DSDIFF): what playback needs of their headers, the readable and seekable
// source they are read through, where each channel's bytes lie in the payload, and the one
// walk over the payload that every DSD consumer (DoP framing, decimation) is fed by.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::dsd_demuxer {

enum class DsdContainer : std::uint8_t { Dsf, Dff };

// "Dsf" or "Dff".
std::string_view debug_text(DsdContainer container);

struct DsdStreamInfo {
  // Payload bytes, never more than the source holds past `data_offset` when its size is known.
  std::uint64_t data_len = 0;
  std::uint64_t data_offset = 0;
  // DSD bit rate per channel in Hz (2,822,400 for DSD64).
  std::uint32_t sample_rate = 0;
  // DSF: bytes per channel block; DSDIFF: 4096.
  std::uint32_t block_size = 0;
  std::uint16_t channels = 0;
  DsdContainer container = DsdContainer::Dsf;
  // DSF: the fmt chunk's sample count per channel. The last block is zero-filled past it,
  // and that fill is no audio.
  std::optional<std::uint64_t> sample_count;
  // The earliest bit of a byte is its least significant: DSF with 1 bit per sample. DSF with
  // 8 bits per sample and DSDIFF put it most significant.
  bool lsb_first = true;
};

// A readable, seekable byte source: a local file here; a shared download elsewhere.
class DsdReader {
 public:
  virtual ~DsdReader() = default;
  // Up to `buffer.size()` bytes from the current position; 0 at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  virtual Status seek(std::uint64_t position) = 0;
  // The source's length when known; header sizes are capped by it.
  virtual std::optional<std::uint64_t> size() const = 0;
};

class FileDsdReader final : public DsdReader {
 public:
  // Fails with the system's error text.
  static Result<std::unique_ptr<FileDsdReader>> open(const std::filesystem::path& path);
  ~FileDsdReader() override;
  FileDsdReader(const FileDsdReader&) = delete;
  FileDsdReader& operator=(const FileDsdReader&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Status seek(std::uint64_t position) override;
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  FileDsdReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;
};

// A reader over bytes in memory (tests, fuzzing).
class MemoryDsdReader final : public DsdReader {
 public:
  explicit MemoryDsdReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Status seek(std::uint64_t position) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// Reads the header from any position; on success the reader stands somewhere inside the
// header area. Nothing is logged.
Result<DsdStreamInfo> parse_dsd_stream(DsdReader& reader);

inline constexpr std::uint16_t kMaxDecodableChannels = 64;

// A header whose channel count, rate or DSF block size is 0 (or whose channel count is beyond
// kMaxDecodableChannels) passes the parser; consumers that divide by them ask this first.
Status check_decodable(const DsdStreamInfo& info);

// Bytes of each channel the payload holds for every channel alike (the frames all channels
// complete), after the DSF sample count.
std::uint64_t channel_byte_count(const DsdStreamInfo& info);

// The payload offset (from `data_offset`) of byte `index` of channel `channel`.
std::uint64_t payload_offset(const DsdStreamInfo& info, std::uint32_t channel, std::uint64_t index);

// One step of the walk: for every channel the same number of its bytes, in time order, each
// with its earliest bit most significant whatever the container stores.
using ChannelRuns = std::span<const std::span<const std::uint8_t>>;
using ChannelRunConsumer = std::function<Status(ChannelRuns)>;

// Walks channel bytes [first_index, first_index + count) of every channel (count clipped to
// channel_byte_count) and hands them over in steps. A read error, or a payload that ends
// before its bytes, fails the walk: a partial payload is never taken for the whole.
Status walk_dsd_payload(DsdReader& reader, const DsdStreamInfo& info, std::uint64_t first_index, std::uint64_t count,
                        const ChannelRunConsumer& consume);

// The lower-cased text ends with ".dsf", ".dff" or ".dsdiff".
bool is_dsd_path_str(std::string_view path);
// A DSD path, or one of those extensions directly followed by a query ("?").
bool is_dsd_url(std::string_view reference);
// "file://" and then "localhost" removed; the rest when it names an existing regular file.
// No percent-decoding.
std::optional<std::filesystem::path> local_media_path(std::string_view reference);

}  // namespace corvane::dsd_demuxer
