#include "corvane-local/artwork/tag_picture_scan.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "common/ascii.hpp"
#include "corvane-local/scanner/binary_file.hpp"

namespace corvane::local::artwork {
namespace {

using scanner::BinaryFile;

constexpr std::uint8_t kFlacStreamInfo = 0;
constexpr std::uint8_t kFlacPadding = 1;
constexpr std::uint8_t kFlacPicture = 6;
constexpr std::uint32_t kFlacStreamInfoBytes = 34;
constexpr std::size_t kId3HeaderBytes = 10;
constexpr std::size_t kId3FrameHeaderBytes = 10;
// A tag larger than this is left to the full reader rather than read whole here.
constexpr std::uint32_t kMaxId3TagBytes = 16u << 20;

bool has_extension(const std::filesystem::path& path, std::string_view extension) {
  return ascii::iequals(path.extension().native(), extension);
}

// The metadata blocks after the "fLaC" marker: STREAMINFO first, then blocks of known types
// until the one flagged last, each wholly inside the file. A PICTURE block, an unknown type,
// an empty block other than padding or a block that runs past the end is not "no picture".
bool flac_blocks_hold_no_picture(BinaryFile& file, std::uint64_t file_size) {
  std::uint64_t at = 4;
  for (bool first = true;; first = false) {
    std::array<std::uint8_t, 4> header{};
    if (!file.seek(at) || !file.read_exact(header)) return false;
    const bool last = (header[0] & 0x80) != 0;
    const std::uint8_t type = header[0] & 0x7F;
    const std::uint32_t length = (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
    if (first && (type != kFlacStreamInfo || length != kFlacStreamInfoBytes)) return false;
    if (!first && type == kFlacStreamInfo) return false;
    if (type == kFlacPicture || type > kFlacPicture) return false;
    if (length == 0 && type != kFlacPadding) return false;
    at += 4 + std::uint64_t{length};
    if (at > file_size) return false;
    if (last) return true;
  }
}

bool is_frame_id_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool frame_id_at(const std::vector<std::uint8_t>& body, std::uint64_t at) {
  if (at + 4 > body.size()) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_frame_id_char(body[at + i])) return false;
  }
  return true;
}

// The frames of an ID3v2.3/2.4 tag body: each a valid four-character id and a size that fits,
// until the padding (a zero byte) or the end. An APIC frame, or a header the full reader might
// read otherwise (a non-synchsafe 2.4 size, an empty frame), is not "no picture".
bool id3_frames_hold_no_apic(const std::vector<std::uint8_t>& body, int major) {
  std::size_t at = 0;
  while (at + kId3FrameHeaderBytes <= body.size()) {
    const std::uint8_t* frame = body.data() + at;
    if (frame[0] == 0) return true;
    if (!frame_id_at(body, at) || scanner::has_id(frame, "APIC")) return false;
    std::uint32_t size = 0;
    if (major == 4) {
      for (std::size_t i = 4; i < 8; ++i) {
        if ((frame[i] & 0x80) != 0) return false;
        size = (size << 7) | frame[i];
      }
      // Some writers put plain sizes in 2.4 frames, and the full reader takes the plain size
      // when only it lands on a frame id: a frame whose two readings could both hold is left
      // to it.
      const std::uint32_t plain = scanner::read_be32(frame + 4);
      if (size > 127 && plain != size && frame_id_at(body, at + kId3FrameHeaderBytes + std::uint64_t{plain})) {
        return false;
      }
    } else {
      size = scanner::read_be32(frame + 4);
    }
    if (size == 0 || size > body.size() - at - kId3FrameHeaderBytes) return false;
    at += kId3FrameHeaderBytes + size;
  }
  // What is left is too short for a frame header: the full reader stops there too.
  return true;
}

// An ID3v2.3/2.4 tag at the start of the file with no unsynchronisation, extended header or
// experimental flag, read whole.
bool id3_tag_holds_no_apic(BinaryFile& file) {
  std::array<std::uint8_t, kId3HeaderBytes> header{};
  if (!file.seek(0) || !file.read_exact(header)) return false;
  if (!scanner::has_id(header.data(), "ID3\x03") && !scanner::has_id(header.data(), "ID3\x04")) return false;
  const int major = header[3];
  if (header[4] == 0xFF) return false;
  const std::uint8_t flags = header[5];
  if ((flags & 0x80) != 0 || (flags & 0x40) != 0 || (flags & 0x20) != 0) return false;
  std::uint32_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if ((header[i] & 0x80) != 0) return false;
    size = (size << 7) | header[i];
  }
  if (size > kMaxId3TagBytes) return false;
  std::vector<std::uint8_t> body(size);
  if (!file.read_exact(body)) return false;
  return id3_frames_hold_no_apic(body, major);
}

}  // namespace

bool front_tags_hold_no_picture(const std::filesystem::path& path) {
  const bool flac = has_extension(path, ".flac");
  if (!flac && !has_extension(path, ".mp3")) return false;
  auto opened = BinaryFile::open(path);
  if (!opened) return false;
  BinaryFile& file = *opened;
  const auto size = file.size();
  std::array<std::uint8_t, 4> magic{};
  if (!size || !file.read_exact(magic)) return false;
  if (flac) return scanner::has_id(magic.data(), "fLaC") && flac_blocks_hold_no_picture(file, *size);
  return id3_tag_holds_no_apic(file);
}

}  // namespace corvane::local::artwork
