#include "audio/dsd_demuxer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"

namespace corvane::dsd_demuxer {
namespace {

constexpr std::uint32_t kDffBlockSize = 4096;
// Bytes of each channel handed over per step of the walk.
constexpr std::uint64_t kWalkStepBytes = 16 * 1024;
constexpr std::uint64_t kMaxStepReadBytes = 1024 * 1024;

// A read that fills the buffer or fails: a short source reads as the end of file.
Status read_exact(DsdReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = reader.read(buffer.subspan(filled));
    if (!got) return std::move(got).error();
    if (*got == 0) return fail("failed to fill whole buffer");
    filled += *got;
  }
  return {};
}

Status labelled(Status status, std::string_view label) {
  if (status) return status;
  return fail(fmt::format("{}: {}", label, status.error().message));
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_array(DsdReader& reader, std::string_view label) {
  std::array<std::uint8_t, N> bytes{};
  if (auto read = labelled(read_exact(reader, bytes), label); !read) return std::move(read).error();
  return bytes;
}

std::uint64_t le(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t be(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

bool is_id(const std::array<std::uint8_t, 4>& bytes, const char* id) { return std::memcmp(bytes.data(), id, 4) == 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The payload may not claim more than the source holds after its start.
void cap_to_source(DsdStreamInfo& info, const DsdReader& reader) {
  const auto size = reader.size();
  if (!size) return;
  info.data_len = info.data_offset >= *size ? 0 : std::min(info.data_len, *size - info.data_offset);
}

Result<DsdStreamInfo> parse_dsf_stream(DsdReader& reader) {
  if (auto sought = labelled(reader.seek(0), "Seek"); !sought) return std::move(sought).error();
  auto magic = read_array<4>(reader, "DSD magic");
  if (!magic) return std::move(magic).error();
  if (!is_id(*magic, "DSD ")) return fail("Not DSF");
  auto chunk_size = read_array<8>(reader, "DSD chunk size");
  if (!chunk_size) return std::move(chunk_size).error();
  if (auto total = read_array<8>(reader, "Total size"); !total) return std::move(total).error();
  if (auto metadata = read_array<8>(reader, "ID3 offset"); !metadata) return std::move(metadata).error();
  const std::uint64_t dsd_chunk_size = le(chunk_size->data(), 8);

  if (auto sought = labelled(reader.seek(dsd_chunk_size), "Seek fmt"); !sought) return std::move(sought).error();
  auto fmt_id = read_array<4>(reader, "fmt magic");
  if (!fmt_id) return std::move(fmt_id).error();
  if (!is_id(*fmt_id, "fmt ")) return fail("Missing fmt chunk");
  auto fmt_size_bytes = read_array<8>(reader, "fmt size");
  if (!fmt_size_bytes) return std::move(fmt_size_bytes).error();
  const std::uint64_t fmt_size = le(fmt_size_bytes->data(), 8);
  // Only the fields up to the block size are read, whatever size the chunk claims.
  if (fmt_size < 12 + 36) return fail(fmt::format("fmt chunk too small: {} bytes", fmt_size));
  auto body = read_array<36>(reader, "fmt data");
  if (!body) return std::move(body).error();

  DsdStreamInfo info;
  info.container = DsdContainer::Dsf;
  info.channels = static_cast<std::uint16_t>(le(body->data() + 12, 2));
  info.sample_rate = static_cast<std::uint32_t>(le(body->data() + 16, 4));
  info.lsb_first = le(body->data() + 20, 4) != 8;
  info.sample_count = le(body->data() + 24, 8);
  info.block_size = static_cast<std::uint32_t>(le(body->data() + 32, 4));

  const std::uint64_t data_chunk = saturating_add(dsd_chunk_size, fmt_size);
  if (data_chunk == std::numeric_limits<std::uint64_t>::max()) return fail("Seek data: offset out of range");
  if (auto sought = labelled(reader.seek(data_chunk), "Seek data"); !sought) return std::move(sought).error();
  auto data_id = read_array<4>(reader, "data magic");
  if (!data_id) return std::move(data_id).error();
  if (!is_id(*data_id, "data")) return fail("Missing data chunk");
  auto data_size = read_array<8>(reader, "data size");
  if (!data_size) return std::move(data_size).error();
  const std::uint64_t data_chunk_size = le(data_size->data(), 8);
  if (data_chunk_size < 12) return fail(fmt::format("data chunk too small: {} bytes", data_chunk_size));
  info.data_len = data_chunk_size - 12;
  info.data_offset = saturating_add(data_chunk, 12);
  cap_to_source(info, reader);
  return info;
}

struct DffProperties {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  std::optional<std::array<std::uint8_t, 4>> compression;
};

// The sub-chunks of a "PROP" chunk of type "SND ", body [start, end). Failed reads and seeks
// inside a known sub-chunk leave its value unset.
void walk_sound_properties(DsdReader& reader, std::uint64_t start, std::uint64_t end, DffProperties& found) {
  std::uint64_t position = start;
  while (saturating_add(position, 12) <= end) {
    (void)reader.seek(position);
    std::array<std::uint8_t, 12> header{};
    if (!read_exact(reader, header)) return;
    const std::uint64_t size = be(header.data() + 4, 8);
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    if (id == "FS  " && size >= 4) {
      std::array<std::uint8_t, 4> value{};
      if (read_exact(reader, value)) found.sample_rate = static_cast<std::uint32_t>(be(value.data(), 4));
    } else if (id == "CHNL" && size >= 2) {
      std::array<std::uint8_t, 2> value{};
      if (read_exact(reader, value)) found.channels = static_cast<std::uint16_t>(be(value.data(), 2));
    } else if (id == "CMPR" && size >= 4) {
      std::array<std::uint8_t, 4> value{};
      if (read_exact(reader, value)) found.compression = value;
    }
    position = saturating_add(saturating_add(position + 12, size), size & 1);
  }
}

Result<DsdStreamInfo> parse_dff_stream(DsdReader& reader) {
  auto frame_size = read_array<8>(reader, "FRM8 size");
  if (!frame_size) return std::move(frame_size).error();
  auto form_type = read_array<4>(reader, "form type");
  if (!form_type) return std::move(form_type).error();
  if (!is_id(*form_type, "DSD ")) return fail("FRM8 form type not DSD");
  std::uint64_t end = saturating_add(be(frame_size->data(), 8), 12);
  if (const auto size = reader.size()) end = std::min(end, *size);

  DffProperties properties;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length
  std::uint64_t position = 16;
  while (saturating_add(position, 12) <= end) {
    (void)reader.seek(position);
    std::array<std::uint8_t, 4> id{};
    if (!read_exact(reader, id)) return fail("chunk id");
    std::array<std::uint8_t, 8> size_bytes{};
    if (!read_exact(reader, size_bytes)) return fail("chunk size");
    const std::uint64_t size = be(size_bytes.data(), 8);
    const std::uint64_t body = position + 12;
    if (is_id(id, "DSD ")) {
      data = {body, size};
    } else if (is_id(id, "PROP")) {
      std::array<std::uint8_t, 4> property_type{};
      if (read_exact(reader, property_type) && is_id(property_type, "SND ")) {
        walk_sound_properties(reader, body + 4, std::min(saturating_add(body, size), end), properties);
      }
    }
    position = saturating_add(saturating_add(body, size), size & 1);
  }
  if (properties.compression && std::memcmp(properties.compression->data(), "DSD ", 4) != 0) {
    return fail("DST-compressed DFF not supported");
  }
  if (!properties.sample_rate) return fail("Missing sample rate in DFF");
  if (!properties.channels) return fail("Missing channel count in DFF");
  if (!data) return fail("Missing DSD data chunk");
  DsdStreamInfo info;
  info.container = DsdContainer::Dff;
  info.data_offset = data->first;
  info.data_len = data->second;
  info.sample_rate = *properties.sample_rate;
  info.channels = *properties.channels;
  info.block_size = kDffBlockSize;
  info.lsb_first = false;
  cap_to_source(info, reader);
  return info;
}

const std::array<std::uint8_t, 256>& bit_reversal_table() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> built{};
    for (unsigned value = 0; value < 256; ++value) {
      unsigned reversed = 0;
      for (unsigned bit = 0; bit < 8; ++bit) reversed |= ((value >> bit) & 1u) << (7 - bit);
      built[value] = static_cast<std::uint8_t>(reversed);
    }
    return built;
  }();
  return table;
}

// Reads payload bytes [first, first + buffer.size()) into the buffer.
Status read_payload(DsdReader& reader, const DsdStreamInfo& info, std::uint64_t first, std::span<std::uint8_t> buffer) {
  if (auto sought = reader.seek(info.data_offset + first); !sought) {
    return fail(fmt::format("seek data: {}", sought.error().message));
  }
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = reader.read(buffer.subspan(filled));
    if (!got) return fail(fmt::format("read DSD data: {}", got.error().message));
    if (*got == 0) {
      return fail(fmt::format("DSD data ends at payload byte {} of {}", first + filled, info.data_len));
    }
    filled += *got;
  }
  return {};
}

}  // namespace

std::string_view debug_text(DsdContainer container) { return container == DsdContainer::Dsf ? "Dsf" : "Dff"; }

Result<std::unique_ptr<FileDsdReader>> FileDsdReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(std::strerror(error));
  }
  return std::unique_ptr<FileDsdReader>(new FileDsdReader(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileDsdReader::~FileDsdReader() { ::close(fd_); }

Result<std::size_t> FileDsdReader::read(std::span<std::uint8_t> buffer) {
  while (true) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(position_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    position_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

Status FileDsdReader::seek(std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("Invalid argument");
  position_ = position;
  return {};
}

Result<std::size_t> MemoryDsdReader::read(std::span<std::uint8_t> buffer) {
  if (position_ >= bytes_.size()) return std::size_t{0};
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - position_));
  std::memcpy(buffer.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

Status MemoryDsdReader::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

Result<DsdStreamInfo> parse_dsd_stream(DsdReader& reader) {
  (void)reader.seek(0);
  auto magic = read_array<4>(reader, "Read magic");
  if (!magic) return std::move(magic).error();
  if (is_id(*magic, "FRM8")) return parse_dff_stream(reader);
  if (is_id(*magic, "DSD ")) return parse_dsf_stream(reader);
  return fail("Not a DSD file (bad magic)");
}

Status check_decodable(const DsdStreamInfo& info) {
  if (info.channels == 0) return fail("DSD stream has no channels");
  // Per-channel state is kept for every channel; real files have at most six.
  if (info.channels > kMaxDecodableChannels) {
    return fail(fmt::format("DSD stream has {} channels; at most {} are supported", info.channels, kMaxDecodableChannels));
  }
  if (info.sample_rate == 0) return fail("DSD stream has a sample rate of 0");
  if (info.container == DsdContainer::Dsf && info.block_size == 0) return fail("DSF block size is 0");
  return {};
}

std::uint64_t channel_byte_count(const DsdStreamInfo& info) {
  if (!check_decodable(info)) return 0;
  const std::uint64_t channels = info.channels;
  if (info.container == DsdContainer::Dff) return info.data_len / channels;
  const std::uint64_t block = info.block_size;
  const std::uint64_t group = block * channels;
  const std::uint64_t remainder = info.data_len % group;
  // In a cut last group the last channel's block is the shortest.
  const std::uint64_t last_channel_start = block * (channels - 1);
  const std::uint64_t tail = remainder > last_channel_start ? std::min(block, remainder - last_channel_start) : 0;
  std::uint64_t count = (info.data_len / group) * block + tail;
  if (info.sample_count) count = std::min(count, *info.sample_count / 8);
  return count;
}

std::uint64_t payload_offset(const DsdStreamInfo& info, std::uint32_t channel, std::uint64_t index) {
  if (info.container == DsdContainer::Dff) return index * info.channels + channel;
  const std::uint64_t block = info.block_size;
  return (index / block) * block * info.channels + channel * block + index % block;
}

Status walk_dsd_payload(DsdReader& reader, const DsdStreamInfo& info, std::uint64_t first_index, std::uint64_t count,
                        const ChannelRunConsumer& consume) {
  if (auto decodable = check_decodable(info); !decodable) return decodable;
  const std::uint64_t total = channel_byte_count(info);
  if (first_index >= total) return {};
  count = std::min(count, total - first_index);
  const std::uint32_t channels = info.channels;
  const auto& reverse = bit_reversal_table();
  std::vector<std::vector<std::uint8_t>> runs(channels);
  std::vector<std::span<const std::uint8_t>> views(channels);
  std::vector<std::uint8_t> raw;

  // Each step reads at most kMaxStepReadBytes, however many channels the header claims.
  const std::uint64_t step_limit = std::max<std::uint64_t>(1, std::min(kWalkStepBytes, kMaxStepReadBytes / channels));
  std::uint64_t index = first_index;
  const std::uint64_t end = first_index + count;
  while (index < end) {
    const std::uint64_t step = std::min(step_limit, end - index);
    if (info.container == DsdContainer::Dff) {
      raw.resize(static_cast<std::size_t>(step * channels));
      if (auto read = read_payload(reader, info, index * channels, raw); !read) return read;
      for (std::uint32_t channel = 0; channel < channels; ++channel) {
        auto& run = runs[channel];
        run.resize(static_cast<std::size_t>(step));
        for (std::uint64_t i = 0; i < step; ++i) run[i] = raw[i * channels + channel];
      }
    } else {
      // A channel's bytes are contiguous within one block; a run crossing blocks is read
      // piece by piece.
      const std::uint64_t block = info.block_size;
      for (std::uint32_t channel = 0; channel < channels; ++channel) {
        auto& run = runs[channel];
        run.resize(static_cast<std::size_t>(step));
        std::uint64_t i = 0;
        while (i < step) {
          const std::uint64_t piece = std::min(step - i, block - (index + i) % block);
          const std::span<std::uint8_t> target(run.data() + i, static_cast<std::size_t>(piece));
          if (auto read = read_payload(reader, info, payload_offset(info, channel, index + i), target); !read) {
            return read;
          }
          i += piece;
        }
      }
    }
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      auto& run = runs[channel];
      if (info.lsb_first) {
        for (auto& byte : run) byte = reverse[byte];
      }
      views[channel] = run;
    }
    if (auto consumed = consume(views); !consumed) return consumed;
    index += step;
  }
  return {};
}

bool is_dsd_path_str(std::string_view path) {
  // ASCII folding is enough: no non-ASCII character lower-cases to one of the suffix letters.
  return ascii::iends_with(path, ".dsf") || ascii::iends_with(path, ".dff") || ascii::iends_with(path, ".dsdiff");
}

bool is_dsd_url(std::string_view reference) {
  if (is_dsd_path_str(reference)) return true;
  const std::string lowered = ascii::lower(reference);
  return lowered.find(".dsf?") != std::string::npos || lowered.find(".dff?") != std::string::npos ||
         lowered.find(".dsdiff?") != std::string::npos;
}

std::optional<std::filesystem::path> local_media_path(std::string_view reference) {
  if (reference.starts_with("file://")) reference.remove_prefix(7);
  if (reference.starts_with("localhost")) reference.remove_prefix(9);
  const std::filesystem::path path{std::string(reference)};
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
  return path;
}

}  // namespace corvane::dsd_demuxer
