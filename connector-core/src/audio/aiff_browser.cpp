#include "audio/aiff_browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace corvane::aiff_browser {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

// Fills the buffer from `offset`; a short file reads as the end of file.
Status read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) return fail("failed to fill whole buffer");
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::uint64_t be(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The four bytes as Rust's debug form of a lossily decoded string: quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted_form_type(std::span<const std::uint8_t> bytes) {
  const std::string text = utf8::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\0') {
      quoted += "\\0";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

Result<std::uint32_t> extended_sample_rate(const std::uint8_t* bytes) {
  const unsigned exponent = static_cast<unsigned>(be(bytes, 2)) & 0x7FFFu;
  const bool negative = (bytes[0] & 0x80u) != 0;
  const std::uint64_t mantissa = be(bytes + 2, 8) | (1ull << 63);
  double value = 0;
  if (exponent == 0x7FFF) return fail("invalid extended sample rate (NaN/Inf)");
  if (exponent != 0) value = std::ldexp(static_cast<double>(mantissa), static_cast<int>(exponent) - 16446);
  if (negative) value = -value;
  if (!(value > 0) || std::isinf(value)) return fail("invalid sample rate");
  const double rounded = std::round(value);
  return static_cast<std::uint32_t>(std::min(rounded, 4294967295.0));
}

}  // namespace

Result<AiffPcmLayout> parse_aiff_pcm_layout(const std::filesystem::path& path) {
  const fs::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(fmt::format("open: {}", std::strerror(errno)));
  struct stat info {};
  const std::uint64_t file_size = ::fstat(file.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  std::array<std::uint8_t, 12> form{};
  if (auto read = read_at(file.get(), 0, form); !read) return fail(fmt::format("read FORM: {}", read.error().message));
  if (std::memcmp(form.data(), "FORM", 4) != 0) return fail("not FORM");
  const bool is_aifc = std::memcmp(form.data() + 8, "AIFC", 4) == 0;
  if (!is_aifc && std::memcmp(form.data() + 8, "AIFF", 4) != 0) {
    return fail(fmt::format("unsupported FORM type {}", quoted_form_type(std::span(form).subspan(8, 4))));
  }
  const std::uint64_t form_size = be(form.data() + 4, 4);
  if (form_size < 12) return fail("missing COMM chunk");

  AiffPcmLayout layout;
  layout.format = is_aifc ? "aifc" : "aiff";
  bool have_comm = false;
  bool have_ssnd = false;
  std::uint64_t offset = 12;
  while (true) {
    std::array<std::uint8_t, 8> header{};
    if (!read_at(file.get(), offset, header)) break;
    const std::uint64_t size = be(header.data() + 4, 4);
    if (std::memcmp(header.data(), "SSND", 4) == 0) {
      if (size < 8) return fail("SSND chunk too small");
      have_ssnd = true;
      layout.data_offset = offset + 16;
    } else if (std::memcmp(header.data(), "COMM", 4) == 0) {
      if (size < 18) return fail("COMM chunk too small");
      // Only the fields used are read, but a COMM running past the end of the file is refused
      // as the read of the whole chunk would be.
      if (offset + 8 + size > file_size) return fail("read COMM: failed to fill whole buffer");
      std::array<std::uint8_t, 22> body{};
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, body.size()));
      if (auto read = read_at(file.get(), offset + 8, std::span(body).first(wanted)); !read) {
        return fail(fmt::format("read COMM: {}", read.error().message));
      }
      layout.channels = static_cast<std::uint16_t>(be(body.data(), 2));
      layout.frames = static_cast<std::uint32_t>(be(body.data() + 2, 4));
      layout.bits = static_cast<std::uint16_t>(be(body.data() + 6, 2));
      auto rate = extended_sample_rate(body.data() + 8);
      if (!rate) return std::move(rate).error();
      layout.sample_rate = *rate;
      layout.coding = AiffSampleCoding::BigEndianPcm;
      if (is_aifc) {
        if (size < 22) return fail("AIFC COMM too small");
        if (std::memcmp(body.data() + 18, "sowt", 4) == 0) {
          layout.coding = AiffSampleCoding::LittleEndianPcm;
        } else if (std::memcmp(body.data() + 18, "NONE", 4) != 0) {
          layout.coding = AiffSampleCoding::Compressed;
        }
      }
      have_comm = true;
    }
    const std::uint64_t next = offset + 8 + size + (size & 1);
    if (next > form_size) break;
    offset = next;
  }
  if (!have_comm) return fail("missing COMM chunk");
  if (!have_ssnd) return fail("missing SSND chunk");
  if (layout.coding == AiffSampleCoding::Compressed) {
    layout.data_len = 0;
    return layout;
  }
  if (layout.channels == 0 || layout.bits == 0) return fail("invalid COMM: zero channels or sample size");
  layout.data_len = static_cast<std::uint64_t>(layout.frames) * layout.channels * layout.bytes_per_sample();
  return layout;
}

bool is_aiff_family_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::is_valid_utf8(extension)) return false;
  const std::string lowered = ascii::lower(extension);
  return lowered == "aif" || lowered == "aiff" || lowered == "aifc";
}

void swap_sample_bytes(std::span<std::uint8_t> buffer, std::size_t width) {
  if (width <= 1) return;
  for (std::size_t at = 0; at < buffer.size(); at += width) {
    const std::size_t end = std::min(at + width, buffer.size());
    std::reverse(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

Result<RewrapImage> rewrap_image(const AiffPcmLayout& layout, std::uint64_t file_size) {
  if (layout.coding == AiffSampleCoding::Compressed) return fail("compressed AIFC cannot be rewrapped");
  RewrapImage image;
  image.data_offset = layout.data_offset;
  image.bytes_per_sample = layout.bytes_per_sample();
  image.swap = layout.coding == AiffSampleCoding::BigEndianPcm && image.bytes_per_sample > 1;
  image.flip_sign = layout.bits <= 8;
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(layout.channels) * image.bytes_per_sample;
  const std::uint64_t available = file_size > layout.data_offset ? file_size - layout.data_offset : 0;
  image.data_len = std::min(layout.data_len, available);
  if (frame_bytes != 0) image.data_len -= image.data_len % frame_bytes;
  audio::WavFormat format;
  format.channels = layout.channels;
  format.sample_rate = layout.sample_rate;
  format.bits_per_sample = layout.bits;
  auto header = audio::pcm_wav_header(format, image.data_len);
  if (!header) return std::move(header).error();
  image.header = *header;
  return image;
}

Status write_rewrap_range(int fd, const RewrapImage& image, std::uint64_t first, std::uint64_t length,
                          const audio::ByteSink& sink) {
  const std::uint64_t total = image.total_bytes();
  if (first >= total) return {};
  const std::uint64_t end = first + std::min(length, total - first);
  if (auto sent = audio::send_header_part(image.header, first, end, sink); !sent) return sent;
  if (first >= end) return {};
  const std::uint64_t width = std::max<std::uint16_t>(image.bytes_per_sample, 1);
  // Samples are reversed whole, so reading starts at the sample that holds the first byte.
  std::uint64_t sample_position = first - audio::kWavHeaderBytes;
  const std::uint64_t data_end = end - audio::kWavHeaderBytes;
  std::uint64_t read_position = sample_position - (image.swap ? sample_position % width : 0);
  const std::size_t chunk = static_cast<std::size_t>(kReadBytes - kReadBytes % width);
  std::vector<std::uint8_t> buffer(chunk);
  while (sample_position < data_end) {
    std::uint64_t read_end = std::min<std::uint64_t>(read_position + chunk, data_end);
    if (image.swap && read_end % width != 0) read_end = std::min(read_end + width - read_end % width, image.data_len);
    const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(read_end - read_position));
    if (auto read = read_at(fd, image.data_offset + read_position, piece); !read) {
      return fail(fmt::format("read: {}", read.error().message));
    }
    if (image.swap) swap_sample_bytes(piece, width);
    if (image.flip_sign) {
      for (auto& byte : piece) byte ^= 0x80;
    }
    const std::uint64_t from = sample_position - read_position;
    const std::uint64_t to = std::min(read_end, data_end) - read_position;
    if (auto sent = sink(std::span<const std::uint8_t>(piece).subspan(from, to - from)); !sent) return sent;
    sample_position = read_position + to;
    read_position = read_end;
  }
  return {};
}

}  // namespace corvane::aiff_browser
