#include "local_library/commands/cover_tag_size.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"

namespace corvane::local_library::commands {
namespace {

using local::scanner::read_be32;
using local::scanner::read_be64;
using local::scanner::read_le32;

constexpr std::size_t kId3HeaderBytes = 10;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> read_at(std::ifstream& in, std::uint64_t offset) {
  std::array<std::uint8_t, N> bytes{};
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), N)) return std::nullopt;
  return bytes;
}

// The whole size (header, body and footer) of an ID3v2 tag starting at `offset`, or 0.
std::uint64_t id3v2_bytes_at(std::ifstream& in, std::uint64_t offset) {
  const auto header = read_at<kId3HeaderBytes>(in, offset);
  if (!header || std::memcmp(header->data(), "ID3", 3) != 0) return 0;
  const bool has_footer = ((*header)[5] & 0x10) != 0;
  return kId3HeaderBytes + local::scanner::dsd_metadata::synchsafe32(header->data() + 6) +
         (has_footer ? kId3HeaderBytes : 0);
}

// The metadata blocks of a FLAC stream starting at `offset` with its "fLaC" marker, headers
// included.
std::uint64_t flac_metadata_bytes_at(std::ifstream& in, std::uint64_t offset, std::uint64_t stop_after) {
  const auto marker = read_at<4>(in, offset);
  if (!marker || std::memcmp(marker->data(), "fLaC", 4) != 0) return 0;
  std::uint64_t total = 0;
  std::uint64_t at = offset + 4;
  while (total <= stop_after) {
    const auto header = read_at<4>(in, at);
    if (!header) break;
    const std::uint64_t length = (std::uint64_t{(*header)[1]} << 16) | (std::uint64_t{(*header)[2]} << 8) | (*header)[3];
    total += 4 + length;
    if (((*header)[0] & 0x80) != 0) break;
    at += 4 + length;
  }
  return total;
}

// The ID3 chunks of a RIFF or FORM file: each counts as the larger of its chunk size and the
// size its ID3v2 header declares, since the tag reader believes the header.
std::uint64_t chunked_id3_bytes(std::ifstream& in, bool little_endian, std::uint64_t stop_after) {
  std::uint64_t total = 0;
  std::uint64_t at = 12;
  while (total <= stop_after) {
    const auto header = read_at<8>(in, at);
    if (!header) break;
    const std::uint64_t size = little_endian ? read_le32(header->data() + 4) : read_be32(header->data() + 4);
    if (std::memcmp(header->data(), "id3 ", 4) == 0 || std::memcmp(header->data(), "ID3 ", 4) == 0) {
      total += std::max(size, id3v2_bytes_at(in, at + 8));
    }
    at += 8 + size + (size & 1);
  }
  return total;
}

// The comment packet of an Ogg stream (the second packet: Vorbis comments or OpusTags, where
// pictures sit as METADATA_BLOCK_PICTURE), summed from the lacing values of its pages; the tag
// reader gathers the whole packet before it looks at any comment.
std::uint64_t ogg_comment_packet_bytes(std::ifstream& in, std::uint64_t stop_after) {
  constexpr std::size_t kPageHeaderBytes = 27;
  std::uint64_t total = 0;
  std::uint64_t packet = 0;
  std::uint64_t at = 0;
  while (total <= stop_after) {
    const auto header = read_at<kPageHeaderBytes>(in, at);
    if (!header || std::memcmp(header->data(), "OggS", 4) != 0) break;
    std::vector<std::uint8_t> lacing((*header)[26]);
    in.clear();
    in.seekg(static_cast<std::streamoff>(at + kPageHeaderBytes));
    if (!in.read(reinterpret_cast<char*>(lacing.data()), static_cast<std::streamsize>(lacing.size()))) break;
    std::uint64_t body = 0;
    for (const std::uint8_t value : lacing) {
      body += value;
      if (packet == 1) total += value;
      // A lacing value under 255 ends its packet.
      if (value < 255 && ++packet > 1) return total;
    }
    at += kPageHeaderBytes + lacing.size() + body;
  }
  return total;
}

struct Mp4Atom {
  std::uint64_t body = 0;  // offset of the first byte after the header
  std::uint64_t end = 0;
  std::uint64_t size = 0;
};

// The first atom named `type` among the atoms from `begin` to `end`.
std::optional<Mp4Atom> find_mp4_atom(std::ifstream& in, std::uint64_t begin, std::uint64_t end, const char* type) {
  std::uint64_t at = begin;
  while (at + 8 <= end) {
    const auto header = read_at<8>(in, at);
    if (!header) return std::nullopt;
    std::uint64_t size = read_be32(header->data());
    std::uint64_t header_bytes = 8;
    if (size == 1) {
      const auto large = read_at<8>(in, at + 8);
      if (!large) return std::nullopt;
      size = read_be64(large->data());
      header_bytes = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header_bytes || size > end - at) return std::nullopt;
    if (std::memcmp(header->data() + 4, type, 4) == 0) return Mp4Atom{at + header_bytes, at + size, size};
    at += size;
  }
  return std::nullopt;
}

// The item list of an MP4 file (moov/udta/meta/ilst, where the "covr" pictures are): the tag
// reader reads every item in it whole.
std::uint64_t mp4_item_list_bytes(std::ifstream& in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff file_end = in.tellg();
  if (file_end <= 0) return 0;
  const auto moov = find_mp4_atom(in, 0, static_cast<std::uint64_t>(file_end), "moov");
  if (!moov) return 0;
  const auto udta = find_mp4_atom(in, moov->body, moov->end, "udta");
  if (!udta) return 0;
  const auto meta = find_mp4_atom(in, udta->body, udta->end, "meta");
  // "meta" is a full atom: its version and flags come before its children.
  if (!meta || meta->body + 4 > meta->end) return 0;
  const auto ilst = find_mp4_atom(in, meta->body + 4, meta->end, "ilst");
  return ilst ? ilst->size : 0;
}

}  // namespace

std::uint64_t declared_tag_bytes(const std::filesystem::path& file, std::uint64_t stop_after) {
  std::ifstream in(file, std::ios::binary);
  const auto head = read_at<8>(in, 0);
  if (!head) return 0;
  if (std::memcmp(head->data(), "OggS", 4) == 0) return ogg_comment_packet_bytes(in, stop_after);
  if (std::memcmp(head->data() + 4, "ftyp", 4) == 0) return mp4_item_list_bytes(in);
  if (std::memcmp(head->data(), "RIFF", 4) == 0) return chunked_id3_bytes(in, true, stop_after);
  if (std::memcmp(head->data(), "FORM", 4) == 0) return chunked_id3_bytes(in, false, stop_after);
  const std::uint64_t id3 = id3v2_bytes_at(in, 0);
  if (id3 > stop_after) return id3;
  return id3 + flac_metadata_bytes_at(in, id3, stop_after - id3);
}

}  // namespace corvane::local_library::commands
