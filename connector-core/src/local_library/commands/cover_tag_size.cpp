#include "local_library/commands/cover_tag_size.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>

#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"

namespace corvane::local_library::commands {
namespace {

using local::scanner::read_be32;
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

}  // namespace

std::uint64_t declared_tag_bytes(const std::filesystem::path& file, std::uint64_t stop_after) {
  std::ifstream in(file, std::ios::binary);
  const auto head = read_at<4>(in, 0);
  if (!head) return 0;
  if (std::memcmp(head->data(), "RIFF", 4) == 0) return chunked_id3_bytes(in, true, stop_after);
  if (std::memcmp(head->data(), "FORM", 4) == 0) return chunked_id3_bytes(in, false, stop_after);
  const std::uint64_t id3 = id3v2_bytes_at(in, 0);
  if (id3 > stop_after) return id3;
  return id3 + flac_metadata_bytes_at(in, id3, stop_after - id3);
}

}  // namespace corvane::local_library::commands
