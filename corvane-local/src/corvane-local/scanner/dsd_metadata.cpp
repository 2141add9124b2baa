#include "corvane-local/scanner/dsd_metadata.hpp"

#include <algorithm>
#include <cstring>

#include "common/ascii.hpp"
#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/text_decode.hpp"

namespace corvane::local::scanner::dsd_metadata {
namespace {

std::optional<std::string> picture_mime(std::string_view raw) {
  const std::string mime = ascii::lower(text::trim(raw));
  if (mime == "jpg" || mime == "jpeg") return "image/jpeg";
  if (mime == "png") return "image/png";
  if (mime == "webp") return "image/webp";
  if (mime.starts_with("image/")) return mime;
  return std::nullopt;
}

std::optional<Picture> parse_apic(std::span<const std::uint8_t> data) {
  if (data.size() <= 1) return std::nullopt;
  const std::uint8_t encoding = data[0];
  std::size_t at = 1;
  const std::size_t mime_end = std::find(data.begin() + 1, data.end(), 0) - data.begin();
  if (mime_end >= data.size()) return std::nullopt;
  const std::string_view raw_mime(reinterpret_cast<const char*>(data.data() + at), mime_end - at);
  if (!format::is_valid_utf8(raw_mime)) return std::nullopt;
  at = mime_end + 1;
  if (at >= data.size()) return std::nullopt;  // no picture type
  ++at;                                        // picture type
  const std::size_t description_start = at;
  if (encoding == 1 || encoding == 2) {
    std::size_t k = description_start;
    while (k + 1 < data.size() && !(data[k] == 0 && data[k + 1] == 0)) k += 2;
    if (k + 1 >= data.size()) return std::nullopt;
    at = k + 2;
  } else {
    std::size_t k = description_start;
    while (k < data.size() && data[k] != 0) ++k;
    if (k >= data.size()) return std::nullopt;
    at = k + 1;
  }
  if (at >= data.size()) return std::nullopt;
  auto mime = picture_mime(raw_mime);
  if (!mime) return std::nullopt;
  return Picture{std::move(*mime), std::vector<std::uint8_t>(data.begin() + at, data.end())};
}

bool is_truthy(std::string_view text) {
  const std::string lower = ascii::lower(text::trim(text));
  return lower == "1" || lower == "t" || lower == "yes" || lower == "true";
}

}  // namespace

std::uint32_t synchsafe32(const std::uint8_t* b) {
  return (static_cast<std::uint32_t>(b[0] & 0x7F) << 21) | ((b[1] & 0x7F) << 14) | ((b[2] & 0x7F) << 7) |
         (b[3] & 0x7F);
}

std::optional<std::string> extract_id3_text(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t encoding = data[0];
  const auto rest = data.subspan(1);
  const std::string_view rest_text(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::string decoded;
  if (encoding == 0) {
    decoded = text::latin1_to_utf8(rest_text);
  } else if (encoding == 3) {
    decoded = text::utf8_lossy(rest_text);
  } else if (encoding == 1 || encoding == 2) {
    if (data.size() <= 2) return std::nullopt;
    bool little_endian = false;
    auto units = rest;
    if (units.size() >= 2 && units[0] == 0xFF && units[1] == 0xFE) {
      little_endian = true;
      units = units.subspan(2);
    } else if (units.size() >= 2 && units[0] == 0xFE && units[1] == 0xFF) {
      units = units.subspan(2);
    }
    decoded = text::utf16_to_utf8(units, little_endian);
  } else {
    return std::nullopt;
  }
  const std::string_view cleaned = text::trim(text::trim_nul(decoded));
  if (cleaned.empty()) return std::nullopt;
  return std::string(cleaned);
}

std::optional<std::int64_t> parse_id3_track_disc_number(std::string_view text) {
  return tags::parse_tag_number_text(text);
}

std::optional<std::int64_t> parse_id3_number_pair_total(std::string_view text) {
  const std::size_t separator = text.find_first_of(std::string_view("/\0", 2));
  if (separator == std::string_view::npos) return std::nullopt;
  return tags::parse_tag_number_text(text.substr(separator + 1));
}

std::optional<std::uint16_t> read_be_u16(BinaryFile& file) {
  std::uint8_t bytes[2];
  if (!file.read_exact(bytes)) return std::nullopt;
  return read_be16(bytes);
}

std::optional<std::string> read_dsdiff_text(BinaryFile& file, std::uint64_t data_size) {
  std::uint8_t length_bytes[4];
  if (!file.read_exact(length_bytes)) return std::nullopt;
  const std::uint64_t declared = read_be32(length_bytes);
  const std::uint64_t room = data_size >= 4 ? data_size - 4 : 0;
  const std::uint64_t n = std::min(declared, room);
  if (n == 0 || n > kMaxDsdiffTextBytes) {
    if (room > 0) file.skip(room);
    return std::nullopt;
  }
  std::string bytes(n, '\0');
  if (!file.read_exact(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()))) {
    return std::nullopt;
  }
  if (room > n) file.skip(room - n);
  const std::string decoded = text::utf8_lossy(bytes);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Id3Result parse_dsf_id3(BinaryFile& file, std::uint64_t offset) {
  Id3Result result;
  std::uint8_t header[10];
  if (!file.seek(offset) || !file.read_exact(header) || std::memcmp(header, "ID3", 3) != 0) return result;
  const std::uint32_t tag_size = synchsafe32(header + 6);
  if (tag_size == 0) return result;
  const int version = header[3];
  const std::uint8_t flags = header[5];
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(tag_size, kMaxId3TagBytes), 0);
  const std::size_t usable = file.read_some(buffer).value_or(0);
  std::size_t at = 0;
  if ((flags & 0x40) && usable > 3) {
    // Version 3 counts the extended header without its own size field; version 4 with it.
    const std::uint64_t extended = version >= 4 ? synchsafe32(buffer.data()) : 4ull + read_be32(buffer.data());
    at = static_cast<std::size_t>(std::min<std::uint64_t>(usable, extended));
  }
  while (at + 10 <= usable) {
    const std::uint8_t* frame = buffer.data() + at;
    const std::uint32_t size = version >= 4 ? synchsafe32(frame + 4) : read_be32(frame + 4);
    if (size == 0 || size > usable - at - 10) break;
    const std::span<const std::uint8_t> data(frame + 10, size);
    const auto text_of = [&] { return extract_id3_text(data); };
    if (has_id(frame, "TIT2")) {
      result.title = text_of();
    } else if (has_id(frame, "TPE1")) {
      result.artist = text_of();
    } else if (has_id(frame, "TPE2")) {
      result.album_artist = text_of();
    } else if (has_id(frame, "TALB")) {
      result.album = text_of();
    } else if (has_id(frame, "TRCK")) {
      if (auto text = text_of()) {
        result.track_number = parse_id3_track_disc_number(*text);
        result.track_total = parse_id3_number_pair_total(*text);
      }
    } else if (has_id(frame, "TPOS")) {
      if (auto text = text_of()) {
        result.disc_number = parse_id3_track_disc_number(*text);
        result.disc_total = parse_id3_number_pair_total(*text);
      }
    } else if (has_id(frame, "TCMP")) {
      if (auto text = text_of()) result.is_compilation = is_truthy(*text);
    } else if (has_id(frame, "APIC") && !result.picture) {
      result.picture = parse_apic(data);
    }
    at += 10 + size;
  }
  return result;
}

std::optional<DsdMetadata> read_dsdiff_metadata(const std::filesystem::path& path) {
  auto opened = BinaryFile::open(path);
  if (!opened) return std::nullopt;
  BinaryFile& file = *opened;
  std::uint8_t magic[4];
  if (!file.read_exact(magic)) return std::nullopt;

  if (has_id(magic, "DSD ")) {
    std::uint8_t header[28];
    const auto file_size = file.size();
    if (!file.seek(0) || !file_size || !file.read_exact(header) || !has_id(header, "DSD ")) return std::nullopt;
    const std::uint64_t header_size = read_le64(header + 4);
    const std::uint64_t metadata_offset = read_le64(header + 20);
    if (*file_size < saturating_add(header_size, 12)) return std::nullopt;
    std::optional<std::uint32_t> channels, frequency;
    std::optional<std::uint64_t> sample_count;
    std::uint64_t chunk_start = header_size;
    while (true) {
      std::uint8_t chunk[12];
      if (!file.seek(chunk_start) || !file.read_exact(chunk)) return std::nullopt;
      const std::uint64_t chunk_size = read_le64(chunk + 4);
      if (has_id(chunk, "fmt ") && chunk_size >= 40) {
        std::uint8_t skipped[12];
        if (!file.seek(chunk_start + 12) || !file.read_exact(skipped)) return std::nullopt;
        std::uint8_t value[8];
        channels = file.read_exact(std::span(value, 4)) ? std::optional(read_le32(value)) : std::nullopt;
        frequency = file.read_exact(std::span(value, 4)) ? std::optional(read_le32(value)) : std::nullopt;
        (void)file.read_exact(std::span(value, 4));  // bits per sample
        sample_count = file.read_exact(std::span(value, 8)) ? std::optional(read_le64(value)) : std::nullopt;
      }
      const std::uint64_t next = saturating_add(chunk_start, chunk_size);
      if (next <= chunk_start || *file_size < saturating_add(next, 12)) break;
      chunk_start = next;
    }
    if (!channels || !frequency || !sample_count) return std::nullopt;
    DsdMetadata metadata;
    if (*frequency != 0) metadata.duration_seconds = static_cast<double>(*sample_count) / *frequency;
    metadata.sample_rate = *frequency;
    metadata.channels = static_cast<std::uint16_t>(*channels & 0xFFFF);
    if (metadata_offset != 0) {
      Id3Result id3 = parse_dsf_id3(file, metadata_offset);
      metadata.track_number = id3.track_number;
      metadata.track_total = id3.track_total;
      metadata.disc_number = id3.disc_number;
      metadata.disc_total = id3.disc_total;
      metadata.title = std::move(id3.title);
      metadata.artist = std::move(id3.artist);
      metadata.album_artist = std::move(id3.album_artist);
      metadata.album = std::move(id3.album);
      metadata.picture = std::move(id3.picture);
      metadata.is_compilation = id3.is_compilation;
    }
    return metadata;
  }

  if (!has_id(magic, "FRM8")) return std::nullopt;
  std::uint8_t form[12];
  if (!file.read_exact(form) || !has_id(form + 8, "DSD ")) return std::nullopt;
  const std::uint64_t form_end = saturating_add(read_be64(form), 12);
  DsdMetadata metadata;
  if (form_end < 28) return metadata;
  std::optional<std::uint64_t> sound_size;
  std::optional<std::uint32_t> compression;
  std::uint64_t offset = 16;
  while (saturating_add(offset, 12) <= form_end) {
    std::uint8_t chunk[12];
    if (!file.seek(offset) || !file.read_exact(chunk)) break;
    const std::uint64_t size = read_be64(chunk + 4);
    const std::uint64_t data_start = offset + 12;
    const std::uint64_t data_end = saturating_add(data_start, size);
    if (has_id(chunk, "DSD ")) {
      sound_size = size;
    } else if (has_id(chunk, "PROP") || has_id(chunk, "DIIN")) {
      const bool is_prop = has_id(chunk, "PROP");
      std::uint64_t sub = data_start;
      bool walk = true;
      if (is_prop) {
        std::uint8_t type[4];
        walk = file.read_exact(type) && has_id(type, "SND ");
        sub = data_start + 4;
      }
      while (walk && saturating_add(sub, 12) <= data_end) {
        std::uint8_t sub_header[12];
        if (!file.seek(sub) || !file.read_exact(sub_header)) break;
        const std::uint64_t sub_size = read_be64(sub_header + 4);
        std::uint8_t value[4];
        if (is_prop && has_id(sub_header, "FS  ") && sub_size >= 4) {
          if (file.read_exact(value)) metadata.sample_rate = read_be32(value);
        } else if (is_prop && has_id(sub_header, "CHNL") && sub_size >= 2) {
          metadata.channels = read_be_u16(file);
        } else if (is_prop && has_id(sub_header, "CMPR") && sub_size >= 4) {
          if (file.read_exact(value)) compression = read_be32(value);
        } else if (!is_prop && has_id(sub_header, "DITI") && sub_size >= 4) {
          if (auto text = read_dsdiff_text(file, sub_size)) metadata.title = std::move(text);
        } else if (!is_prop && has_id(sub_header, "DIAR") && sub_size >= 4) {
          if (auto text = read_dsdiff_text(file, sub_size)) metadata.artist = std::move(text);
        }
        const std::uint64_t next = saturating_add(saturating_add(sub + 12, sub_size), sub_size & 1);
        if (next <= sub) break;
        sub = next;
      }
    }
    const std::uint64_t next = saturating_add(data_end, size & 1);
    if (next <= offset) break;
    offset = next;
  }
  const bool compressed = compression && *compression != read_be32(reinterpret_cast<const std::uint8_t*>("DSD "));
  if (!compressed && sound_size && metadata.sample_rate && metadata.channels && *metadata.sample_rate != 0 &&
      *metadata.channels != 0) {
    metadata.duration_seconds =
        static_cast<double>(*sound_size) * 8.0 / *metadata.channels / *metadata.sample_rate;
  }
  return metadata;
}

std::optional<Picture> embedded_picture_for_path(const std::filesystem::path& path) {
  auto metadata = read_dsdiff_metadata(path);
  if (!metadata) return std::nullopt;
  return std::move(metadata->picture);
}

}  // namespace corvane::local::scanner::dsd_metadata
