#include "corvane-local/scanner/tags/technical.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/format.hpp"

namespace corvane::local::scanner::tags {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMp3ScanBytes = 262'144;

std::int64_t saturating_round_ms(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(kInt64Max)) return kInt64Max;
  if (rounded <= 0) return 0;
  return static_cast<std::int64_t>(rounded);
}

// ---- MPEG audio ----

struct FrameHeader {
  int version_bits = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layer_bits = 0;    // 3 layer I, 2 layer II, 1 layer III
  int bitrate_index = 0;
  int sample_rate_index = 0;
  int padding = 0;
  int channel_mode = 0;

  std::int64_t sample_rate() const {
    static constexpr std::int64_t kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    return kRates[version_bits][sample_rate_index];
  }
  bool is_mpeg1() const { return version_bits == 3; }
  std::int64_t bitrate_kbps() const {
    static constexpr int kMpeg1[3][15] = {
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // layer II
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}  // layer I
    };
    static constexpr int kMpeg2[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // layers II, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}};    // layer I
    if (is_mpeg1()) return kMpeg1[layer_bits - 1][bitrate_index];
    return kMpeg2[layer_bits == 3 ? 1 : 0][bitrate_index];
  }
  std::int64_t samples_per_frame() const {
    if (layer_bits == 3) return 384;
    if (layer_bits == 2 || is_mpeg1()) return 1152;
    return 576;
  }
  std::int64_t frame_length() const {
    const std::int64_t bitrate = bitrate_kbps() * 1000;
    if (layer_bits == 3) return (12 * bitrate / sample_rate() + padding) * 4;
    const std::int64_t factor = (layer_bits == 1 && !is_mpeg1()) ? 72 : 144;
    return factor * bitrate / sample_rate() + padding;
  }
  // Where a Xing/Info header sits, counted from the frame start (after the side information).
  std::size_t xing_offset() const {
    const bool mono = channel_mode == 3;
    if (is_mpeg1()) return 4 + (mono ? 17 : 32);
    return 4 + (mono ? 9 : 17);
  }
};

std::optional<FrameHeader> parse_frame_header(const std::uint8_t* b) {
  if (b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
  FrameHeader h;
  h.version_bits = (b[1] >> 3) & 3;
  h.layer_bits = (b[1] >> 1) & 3;
  h.bitrate_index = b[2] >> 4;
  h.sample_rate_index = (b[2] >> 2) & 3;
  h.padding = (b[2] >> 1) & 1;
  h.channel_mode = b[3] >> 6;
  if (h.layer_bits == 0 || h.version_bits == 1) return std::nullopt;
  if (h.bitrate_index < 1 || h.bitrate_index > 14 || h.sample_rate_index == 3) return std::nullopt;
  return h;
}

// The size of a leading ID3v2 tag (header, body and footer), when the file starts with one.
std::uint64_t leading_id3v2_size(BinaryFile& file) {
  std::uint8_t header[10];
  if (!file.seek(0) || !file.read_exact(header)) return 0;
  if (std::memcmp(header, "ID3", 3) != 0) return 0;
  if ((header[6] | header[7] | header[8] | header[9]) & 0x80) return 0;
  const std::uint64_t body = (std::uint64_t{header[6]} << 21) | (header[7] << 14) | (header[8] << 7) | header[9];
  const bool has_footer = header[3] >= 4 && (header[5] & 0x10);
  return 10 + body + (has_footer ? 10 : 0);
}

std::optional<std::int64_t> vbr_header_duration(const std::uint8_t* frame, std::size_t available,
                                                const FrameHeader& h) {
  const std::int64_t rate = h.sample_rate();
  const std::size_t xing = h.xing_offset();
  if (available >= xing + 12 &&
      (std::memcmp(frame + xing, "Xing", 4) == 0 || std::memcmp(frame + xing, "Info", 4) == 0)) {
    const std::uint32_t flags = read_be32(frame + xing + 4);
    if (flags & 1) {
      const std::uint32_t frames = read_be32(frame + xing + 8);
      if (frames > 0) {
        return saturating_round_ms(static_cast<double>(frames) * h.samples_per_frame() * 1000.0 / rate);
      }
    }
    return std::nullopt;
  }
  constexpr std::size_t kVbri = 36;
  if (available >= kVbri + 18 && std::memcmp(frame + kVbri, "VBRI", 4) == 0) {
    const std::uint32_t frames = read_be32(frame + kVbri + 14);
    if (frames > 0) {
      return saturating_round_ms(static_cast<double>(frames) * h.samples_per_frame() * 1000.0 / rate);
    }
  }
  return std::nullopt;
}

// The furthest a Xing, Info or VBRI header reaches from its frame's start.
constexpr std::size_t kVbrHeaderReach = 54;

// The first kMp3ScanBytes from the audio's start, read only as far as the frame search asks:
// the first frame mostly sits at the start, and reading and clearing the whole window for
// every file cost more than the search.
class ScanWindow {
 public:
  explicit ScanWindow(BinaryFile& file) : file_(file) {}

  // Reads on until the window holds `count` bytes, the file ends or the window is full; how
  // many it holds. A read error ends the window where it is.
  std::size_t extend_to(std::size_t count) {
    const std::size_t wanted = std::min(count, kMp3ScanBytes);
    while (!ended_ && bytes_.size() < wanted) {
      const std::size_t have = bytes_.size();
      const std::size_t grown = std::min(std::max({wanted, 2 * have, kFirstRead}), kMp3ScanBytes);
      bytes_.resize(grown);
      const auto got = file_.read_some(std::span(bytes_).subspan(have));
      const std::size_t read = got.value_or(0);
      bytes_.resize(have + read);
      ended_ = read < grown - have;
    }
    return bytes_.size();
  }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  static constexpr std::size_t kFirstRead = 8192;
  BinaryFile& file_;
  std::vector<std::uint8_t> bytes_;
  bool ended_ = false;
};

}  // namespace

std::optional<TechnicalInfo> read_wav_fmt_technical(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  if (!file) return std::nullopt;
  return read_wav_fmt_technical(*file);
}

std::optional<TechnicalInfo> read_wav_fmt_technical(BinaryFile& file) {
  if (!file.seek(0)) return std::nullopt;
  const std::uint64_t size = file.size().value_or(0);
  std::uint8_t head[12];
  if (!file.read_exact(head) || !has_id(head, "RIFF") || !has_id(head + 8, "WAVE") || size < 20) {
    return std::nullopt;
  }
  bool found_format = false;
  std::optional<std::uint64_t> data_size;
  TechnicalInfo info;
  std::uint64_t offset = 12;
  while (true) {
    std::uint8_t chunk[8];
    if (!file.read_exact(chunk)) break;
    const std::uint32_t chunk_size = read_le32(chunk + 4);
    const std::uint64_t next = saturating_add(offset, saturating_add(8, std::uint64_t{chunk_size} + (chunk_size & 1)));
    if (has_id(chunk, "fmt ") && chunk_size >= 16) {
      std::uint8_t fmt[32] = {};
      if (!file.read_exact(std::span(fmt, std::min<std::size_t>(chunk_size, 32)))) return std::nullopt;
      info.channels = read_le16(fmt + 2);
      info.sample_rate = read_le32(fmt + 4);
      info.bit_depth = read_le16(fmt + 14);
      found_format = true;
    } else if (has_id(chunk, "data")) {
      data_size = chunk_size;
    }
    if (size < saturating_add(next, 8) || !file.seek(next)) break;
    offset = next;
  }
  if (!found_format) return std::nullopt;
  // A 32-bit rate times two 16-bit fields can exceed 64 bits in a damaged header.
  const unsigned __int128 product = static_cast<unsigned __int128>(info.sample_rate) *
                                    static_cast<std::uint64_t>(info.channels) *
                                    static_cast<std::uint64_t>(info.bit_depth);
  if (data_size && info.sample_rate > 0 && info.channels > 0 && info.bit_depth > 0 && product >= 8) {
    const unsigned __int128 bytes_per_second = product / 8;
    const unsigned __int128 ms = static_cast<unsigned __int128>(*data_size) * 1000 / bytes_per_second;
    info.duration_ms = ms > static_cast<unsigned __int128>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(ms);
  }
  return info;
}

std::optional<std::uint64_t> aiff_extended80_sample_rate(const std::array<std::uint8_t, 10>& x) {
  const bool negative = x[0] & 0x80;
  const int exponent = ((x[0] & 0x7F) << 8) | x[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | x[i];
  if (exponent == 0 || exponent == 0x7FFF) return std::nullopt;
  double value = std::ldexp(static_cast<double>(mantissa | (std::uint64_t{1} << 63)), exponent - 16446);
  if (negative) value = -value;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  const double rounded = std::round(value);
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::optional<TechnicalInfo> read_aiff_comm_technical(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  if (!file) return std::nullopt;
  return read_aiff_comm_technical(*file);
}

std::optional<TechnicalInfo> read_aiff_comm_technical(BinaryFile& file) {
  if (!file.seek(0)) return std::nullopt;
  const std::uint64_t size = file.size().value_or(0);
  std::uint8_t head[12];
  if (!file.read_exact(head) || !has_id(head, "FORM") ||
      !(has_id(head + 8, "AIFF") || has_id(head + 8, "AIFC"))) {
    return std::nullopt;
  }
  std::uint64_t offset = 12;
  while (size >= saturating_add(offset, 8)) {
    std::uint8_t chunk[8];
    if (!file.read_exact(chunk)) return std::nullopt;
    const std::uint32_t chunk_size = read_be32(chunk + 4);
    if (has_id(chunk, "COMM") && chunk_size >= 18) {
      std::vector<std::uint8_t> comm(std::min<std::uint32_t>(chunk_size, 256));
      if (!file.read_exact(comm)) return std::nullopt;
      std::array<std::uint8_t, 10> rate_bytes;
      std::memcpy(rate_bytes.data(), comm.data() + 8, 10);
      const auto rate = aiff_extended80_sample_rate(rate_bytes);
      if (!rate) return std::nullopt;
      TechnicalInfo info;
      info.channels = read_be16(comm.data());
      const std::uint32_t frames = read_be32(comm.data() + 2);
      info.bit_depth = read_be16(comm.data() + 6);
      info.sample_rate = *rate > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(*rate);
      if (frames != 0 && *rate != 0) {
        info.duration_ms = static_cast<std::int64_t>(static_cast<unsigned __int128>(frames) * 1000 / *rate);
      }
      return info;
    }
    const std::uint64_t padded = std::uint64_t{chunk_size} + (chunk_size & 1);
    if (!file.skip(padded)) return std::nullopt;
    offset = saturating_add(offset, saturating_add(8, padded));
  }
  return std::nullopt;
}

std::optional<TechnicalInfo> read_flac_streaminfo_technical(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  if (!file) return std::nullopt;
  return read_flac_streaminfo_technical(*file);
}

std::optional<TechnicalInfo> read_flac_streaminfo_technical(BinaryFile& file) {
  if (!file.seek(0)) return std::nullopt;
  std::uint8_t magic[4];
  if (!file.read_exact(magic) || !has_id(magic, "fLaC")) return std::nullopt;
  while (true) {
    std::uint8_t header[4];
    if (!file.read_exact(header)) return std::nullopt;
    const bool is_last = header[0] & 0x80;
    const int type = header[0] & 0x7F;
    const std::uint32_t length = (header[1] << 16) | (header[2] << 8) | header[3];
    if (type != 0) {
      if (!file.skip(length)) return std::nullopt;
      if (is_last) return std::nullopt;
      continue;
    }
    if (length < 18) return std::nullopt;
    std::vector<std::uint8_t> block(length);
    if (!file.read_exact(block)) return std::nullopt;
    const std::uint64_t g = read_be64(block.data() + 10);
    TechnicalInfo info;
    info.sample_rate = static_cast<std::int64_t>(g >> 44);
    if (info.sample_rate == 0) return std::nullopt;
    info.channels = static_cast<std::int64_t>(((g >> 41) & 7) + 1);
    info.bit_depth = static_cast<std::int64_t>(((g >> 36) & 31) + 1);
    const std::uint64_t total_samples = g & ((std::uint64_t{1} << 36) - 1);
    info.duration_ms =
        saturating_round_ms(static_cast<double>(total_samples) / static_cast<double>(info.sample_rate) * 1000.0);
    return info;
  }
}

std::optional<Mp3FrameInfo> read_mp3_first_frame_technical(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  if (!file) return std::nullopt;
  return read_mp3_first_frame_technical(*file);
}

std::optional<Mp3FrameInfo> read_mp3_first_frame_technical(BinaryFile& file) {
  if (!file.seek(0)) return std::nullopt;
  const std::uint64_t file_size = file.size().value_or(0);
  // Frames start after a leading ID3v2 tag; a sync pattern inside the tag's data (a picture,
  // a text) is no frame. A tag size that runs past the end is not trusted.
  std::uint64_t audio_start = leading_id3v2_size(file);
  if (audio_start >= file_size) audio_start = 0;
  if (!file.seek(audio_start)) return std::nullopt;
  ScanWindow window(file);
  if (window.extend_to(4) < 4) return std::nullopt;
  for (std::size_t i = 0; window.extend_to(i + 4) >= i + 4; ++i) {
    const auto header = parse_frame_header(window.data() + i);
    if (!header) continue;
    // A real frame is followed by another where the window shows it; a stray pattern is not.
    const std::size_t next = i + static_cast<std::size_t>(header->frame_length());
    if (window.extend_to(next + 4) >= next + 4) {
      const auto following = parse_frame_header(window.data() + next);
      if (!following || following->version_bits != header->version_bits ||
          following->layer_bits != header->layer_bits ||
          following->sample_rate_index != header->sample_rate_index) {
        continue;
      }
    }
    Mp3FrameInfo info;
    info.sample_rate = header->sample_rate();
    info.channels = header->channel_mode == 3 ? 1 : 2;
    info.bitrate_index = header->bitrate_index;
    // The window grows before its bytes are looked at: growing may move them.
    const std::size_t available = window.extend_to(i + kVbrHeaderReach) - i;
    info.duration_ms = vbr_header_duration(window.data() + i, available, *header);
    if (!info.duration_ms) {
      // Constant bitrate: the audio bytes from this frame to the end, less an ID3v1 tag.
      std::uint64_t audio_end = file_size;
      std::uint8_t trailer[3];
      if (file_size >= 128 && file.seek(file_size - 128) && file.read_exact(trailer) &&
          std::memcmp(trailer, "TAG", 3) == 0) {
        audio_end -= 128;
      }
      const std::uint64_t frame_start = audio_start + i;
      if (audio_end > frame_start) {
        const double bits = static_cast<double>(audio_end - frame_start) * 8.0;
        info.duration_ms = saturating_round_ms(bits / static_cast<double>(header->bitrate_kbps()));
      }
    }
    return info;
  }
  return std::nullopt;
}

Status populate_wav_technical_from_file(TrackTags& tags, const std::filesystem::path& path) {
  if (auto info = read_wav_fmt_technical(path)) {
    if (info->sample_rate > 0) tags.sample_rate = info->sample_rate;
    if (info->channels > 0) tags.channels = info->channels;
    if (info->bit_depth > 0) tags.bit_depth = info->bit_depth;
    if (info->duration_ms > 0) tags.duration_ms = info->duration_ms;
  }
  tags.container = format::normalized_extension(path);
  tags.codec = tags.container;
  return {};
}

}  // namespace corvane::local::scanner::tags
