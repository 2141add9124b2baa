#include "corvane-local/scanner/tags/wav_lenient.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "common/tracing.hpp"
#include "corvane-local/error.hpp"
#include "lib/taglib/taglib.hpp"
#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/tags/normalize.hpp"
#include "corvane-local/scanner/tags/read.hpp"
#include "corvane-local/scanner/tags/technical.hpp"
#include "corvane-local/scanner/text_decode.hpp"
#include "corvane-local/scanner/warn_session.hpp"

namespace corvane::local::scanner::tags {
namespace {

struct InfoValues {
  std::optional<std::string> title, artist, album, genre;
  std::optional<std::int64_t> year, track_number;
};

bool is_printable_key(const std::uint8_t* key) {
  for (int i = 0; i < 4; ++i) {
    if (key[i] < 0x21 || key[i] > 0x7E) return false;
  }
  return true;
}

std::optional<std::int64_t> signed_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void apply_info_value(std::string_view key, const std::string& value, InfoValues& info) {
  const auto first_text = [&](std::optional<std::string>& field) {
    if (!field) field = clean(std::string_view(value));
  };
  if (key == "INAM") {
    first_text(info.title);
  } else if (key == "IART") {
    first_text(info.artist);
  } else if (key == "IPRD") {
    first_text(info.album);
  } else if (key == "IGNR") {
    first_text(info.genre);
  } else if (key == "ICRD" || key == "IYER") {
    if (!info.year) {
      info.year = signed_integer(value);
      if (!info.year) info.year = parse_year_from_date_string(value);
    }
  } else if (key == "ITRK" || key == "IPRT") {
    if (!info.track_number) info.track_number = signed_integer(value);
  }
}

// The items of the INFO list of a "LIST" chunk at `offset` with data size `size`.
void parse_info_list(BinaryFile& file, std::uint64_t offset, std::uint32_t size, InfoValues& info,
                     const std::filesystem::path& path, warn_session::WarnSession& warnings) {
  const std::uint64_t end = saturating_add(offset, saturating_add(8, size));
  std::uint32_t invalid_keys = 0;
  std::uint64_t item = offset + 12;
  while (saturating_add(item, 8) <= end) {
    std::uint8_t header[8];
    if (!file.seek(item) || !file.read_exact(header)) break;
    const std::uint32_t item_size = read_le32(header + 4);
    const std::uint64_t next = saturating_add(item, saturating_add(8, std::uint64_t{item_size} + (item_size & 1)));
    if (!is_printable_key(header)) {
      if (invalid_keys < UINT32_MAX) ++invalid_keys;
      item = next;
      continue;
    }
    std::string raw(std::min<std::uint64_t>(item_size, kMaxInfoValueBytes), '\0');
    if (!file.read_exact(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()))) break;
    raw.resize(std::min(raw.find('\0'), raw.size()));
    const std::string value(text::trim(text::utf8_lossy(raw)));
    apply_info_value(std::string_view(reinterpret_cast<const char*>(header), 4), value, info);
    item = next;
  }
  if (invalid_keys != 0) {
    warn_session::record_scan_tag_warn(
        warnings, "wav_invalid_riff_info_key", path.string(),
        "skipped " + std::to_string(invalid_keys) + " malformed RIFF INFO item(s)");
  }
}

void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::vector<std::uint8_t> minimal_wav_around_id3(std::span<const std::uint8_t> block) {
  const std::size_t n = block.size();
  std::vector<std::uint8_t> wav(56 + n + (n & 1), 0);
  std::memcpy(wav.data(), "RIFF", 4);
  put_le32(wav, 4, static_cast<std::uint32_t>(std::min<std::uint64_t>(wav.size() - 8, UINT32_MAX)));
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  put_le32(wav, 16, 16);
  put_le16(wav, 20, 1);
  put_le16(wav, 22, 2);
  put_le32(wav, 24, 44100);
  put_le32(wav, 28, 176400);
  put_le16(wav, 32, 4);
  put_le16(wav, 34, 16);
  std::memcpy(wav.data() + 36, "data", 4);
  put_le32(wav, 40, 4);
  std::memcpy(wav.data() + 48, "ID3 ", 4);
  put_le32(wav, 52, static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)));
  if (n) std::memcpy(wav.data() + 56, block.data(), n);
  return wav;
}

Result<TrackTags> read_wav_tags_lenient(const std::filesystem::path& path,
                                        warn_session::WarnSession& warnings) {
  std::vector<std::vector<std::uint8_t>> id3_blocks;
  InfoValues info;
  {
    auto file = BinaryFile::open(path);
    if (!file) return errors::io(path, std::strerror(errno));
    std::uint8_t head[12];
    if (!file->read_exact(head)) return errors::io(path, "failed to fill whole buffer");
    if (has_id(head, "RIFF") && has_id(head + 8, "WAVE")) {
      const std::uint64_t length = file->size().value_or(0);
      std::uint64_t offset = 12;
      while (length >= 20) {
        std::uint8_t chunk[8];
        if (!file->read_exact(chunk)) break;
        const std::uint32_t size = read_le32(chunk + 4);
        const std::uint64_t next = saturating_add(offset, saturating_add(8, std::uint64_t{size} + (size & 1)));
        if (has_id(chunk, "ID3 ") || has_id(chunk, "id3 ")) {
          if (size != 0) {
            std::vector<std::uint8_t> block(std::min<std::uint64_t>(size, kMaxWavId3ChunkBytes));
            if (file->read_exact(block)) id3_blocks.push_back(std::move(block));
          }
        } else if (has_id(chunk, "LIST")) {
          std::uint8_t type[4];
          if (!file->read_exact(type)) break;
          if (has_id(type, "INFO")) parse_info_list(*file, offset, size, info, path, warnings);
        }
        if (!file->seek(next)) break;
        offset = next;
        if (saturating_add(offset, 8) > length) break;
      }
    }
  }

  std::optional<taglib::Tag> primary;
  for (const auto& block : id3_blocks) {
    if (block.size() < 10 || std::memcmp(block.data(), "ID3", 3) != 0) continue;
    const std::vector<std::uint8_t> wrapper = minimal_wav_around_id3(block);
    auto parsed = taglib::read_wav_id3v2(wrapper);
    if (!parsed) {
      if (parsed.error().code == "panic") {
        tracing::emit(tracing::Level::Warn, kTarget, "wav: lenient ID3 chunk parse panicked");
      } else {
        tracing::emit(tracing::Level::Warn, kTarget, "wav: lenient ID3 chunk parse failed",
                      {{"error", parsed.error().message}});
      }
      continue;
    }
    if (!*parsed) continue;
    if (!primary) {
      primary = std::move(**parsed);
    } else {
      primary->merge_replacing(**parsed);
    }
  }

  TrackTags tags;
  if (primary) populate_tags_from_primary_safe(tags, *primary, path, warnings);
  if (!tags.title && info.title) tags.title = info.title;
  if (tags.artists.empty() && info.artist) tags.artists.push_back(*info.artist);
  if (!tags.album && info.album) tags.album = info.album;
  if (!tags.track_number && info.track_number) tags.track_number = info.track_number;
  if (!tags.year && info.year) tags.year = info.year;
  if (tags.genres.empty() && info.genre) tags.genres = split_genres(*info.genre);
  if (!tags.album_artist && !tags.is_compilation && !tags.artists.empty()) {
    tags.album_artist = tags.artists.front();
    tags.album_artist_is_synthetic = true;
  }

  if (auto technical = populate_wav_technical_from_file(tags, path); !technical) {
    return std::move(technical).error();
  }
  if (!tags.title && !tags.album && tags.artists.empty()) apply_fallbacks(tags, path);
  return tags;
}

}  // namespace corvane::local::scanner::tags
