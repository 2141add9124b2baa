#include "corvane-local/scanner/id3_lenient.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/ascii.hpp"
#include "corvane-local/scanner/binary_file.hpp"
#include "corvane-local/scanner/dsd_metadata.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/text_decode.hpp"

namespace corvane::local::scanner::id3_lenient {
namespace {

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const char* begin = text.front() == '+' ? text.data() + 1 : text.data();
  const auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decoded UTF-8 text, stripped of NULs and byte order marks, then of white space.
std::string strip_text(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  bool changed = true;
  while (changed) {
    changed = false;
    const std::string_view before = text;
    text = text::trim_nul(text);
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    while (text.ends_with(kBom)) text.remove_suffix(kBom.size());
    changed = text.size() != before.size();
  }
  return std::string(text::trim(text));
}

// Readability of a decoded candidate: printable characters count, replacements cost four.
std::int64_t score(std::string_view utf8) {
  std::int64_t points = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    }
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    if (cp == 0xFFFD) {
      points -= 4;
    } else if (cp == '\t' || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F))) {
      points += 1;
    }
  }
  return std::max<std::int64_t>(points, 0);
}

std::optional<std::string> decode_frame_text(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t encoding = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data.data() + 1), data.size() - 1);
  std::string decoded;
  if (encoding == 0) {
    decoded = text::latin1_to_utf8(body);
  } else if (encoding == 3) {
    decoded = text::utf8_lossy(body);
  } else if (encoding == 1 || encoding == 2) {
    decoded = decode_utf16_lenient(body);
  } else {
    return std::nullopt;
  }
  std::string stripped(text::trim(text::trim_nul(decoded)));
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

// ID3v2.2 frames carry three-letter ids; the frames kept here have these later names.
std::string_view v22_frame_name(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TAL", "TALB"}, {"TCO", "TCON"},
      {"TCP", "TCMP"}, {"TRK", "TRCK"}, {"TPA", "TPOS"}, {"TYE", "TYER"}};
  for (const auto& [old_name, name] : kNames) {
    if (old_name == id) return name;
  }
  return {};
}

void apply_frame(std::string_view id, const std::string& text, LenientId3Tags& tags) {
  if (id == "TIT2") {
    tags.title = text;
  } else if (id == "TPE1") {
    tags.artist = text;
  } else if (id == "TPE2") {
    tags.album_artist = text;
  } else if (id == "TALB") {
    tags.album = text;
  } else if (id == "TCON") {
    tags.genre = text;
  } else if (id == "TCMP") {
    tags.is_compilation = text == "1" || text == "yes" || text == "true" || text == "True";
  } else if (id == "TRCK") {
    tags.track_number = dsd_metadata::parse_id3_track_disc_number(text);
    tags.track_total = dsd_metadata::parse_id3_number_pair_total(text);
  } else if (id == "TPOS") {
    tags.disc_number = dsd_metadata::parse_id3_track_disc_number(text);
    tags.disc_total = dsd_metadata::parse_id3_number_pair_total(text);
  } else if (id == "TYER" || id == "TDRC") {
    tags.year = signed_decimal(std::string_view(text).substr(0, 4));
  }
}

// Reverses unsynchronisation: every FF 00 pair was an FF.
std::vector<std::uint8_t> resynchronise(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    out.push_back(data[i]);
    if (data[i] == 0xFF && i + 1 < data.size() && data[i + 1] == 0x00) ++i;
  }
  return out;
}

std::string id3v1_text(const std::uint8_t* bytes, std::size_t length) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes), length);
  std::string decoded = format::is_valid_utf8(raw) ? std::string(raw) : text::latin1_to_utf8(raw);
  decoded.erase(std::remove(decoded.begin(), decoded.end(), '\0'), decoded.end());
  return std::string(text::trim(decoded));
}

}  // namespace

std::string decode_utf16_lenient(std::string_view bytes) {
  const auto* t = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  struct Candidate {
    std::size_t start;
    bool little_endian;
  };
  std::array<Candidate, 4> candidates;
  if (length >= 2 && t[0] == 0xFF && t[1] == 0xFE) {
    candidates = {{{2, true}, {0, true}, {0, false}, {1, true}}};
  } else if (length >= 2 && t[0] == 0xFE && t[1] == 0xFF) {
    candidates = {{{2, false}, {0, false}, {0, true}, {1, false}}};
  } else if (length >= 2 && t[0] == 0xFF) {
    candidates = {{{1, true}, {0, true}, {0, false}, {1, true}}};
  } else {
    candidates = {{{0, true}, {0, false}, {0, true}, {1, true}}};
  }
  std::string best;
  std::int64_t best_score = 0;
  for (const Candidate& candidate : candidates) {
    if (candidate.start >= length) continue;
    const std::string decoded =
        text::utf16_to_utf8(std::span(t + candidate.start, length - candidate.start), candidate.little_endian);
    if (decoded.empty()) continue;
    const std::int64_t points = score(decoded);
    if (points > best_score) {
      best_score = points;
      best = decoded;
    }
  }
  return strip_text(best);
}

bool read_id3v2_at(BinaryFile& file, std::uint64_t offset, LenientId3Tags& tags) {
  std::uint8_t header[10];
  if (!file.seek(offset) || !file.read_exact(header)) return false;
  if (std::memcmp(header, "ID3", 3) != 0) return false;
  const int version = header[3];
  const std::uint8_t flags = header[5];
  const std::uint32_t size = dsd_metadata::synchsafe32(header + 6);
  if (size == 0) return false;
  std::vector<std::uint8_t> body(std::min<std::uint64_t>(size, kMaxTagBodyBytes), 0);
  const std::size_t got = file.read_some(body).value_or(0);
  body.resize(got);
  // Before version 4 unsynchronisation covers the whole tag; version 4 marks it per frame.
  if ((flags & 0x80) && version <= 3) body = resynchronise(body);
  const std::size_t n = body.size();

  std::size_t at = 0;
  if (version >= 3 && (flags & 0x40) && n > 3) {
    const std::uint64_t extended = version >= 4 ? dsd_metadata::synchsafe32(body.data())
                                                : 4ull + read_be32(body.data());
    at = static_cast<std::size_t>(std::min<std::uint64_t>(extended, n));
  }
  const std::size_t header_size = version == 2 ? 6 : 10;
  while (at + header_size <= n) {
    const std::uint8_t* frame = body.data() + at;
    if (frame[0] == 0) break;  // padding
    std::string_view id;
    std::uint32_t frame_size = 0;
    std::uint8_t format_flags = 0;
    if (version == 2) {
      id = v22_frame_name(std::string_view(reinterpret_cast<const char*>(frame), 3));
      frame_size = (frame[3] << 16) | (frame[4] << 8) | frame[5];
    } else {
      id = std::string_view(reinterpret_cast<const char*>(frame), 4);
      frame_size = version >= 4 ? dsd_metadata::synchsafe32(frame + 4) : read_be32(frame + 4);
      format_flags = frame[9];
    }
    if (frame_size == 0 || frame_size > n - at - header_size) break;
    std::span<const std::uint8_t> data(frame + header_size, frame_size);
    at += header_size + frame_size;

    const bool compressed_or_encrypted =
        version >= 4 ? (format_flags & 0x0C) != 0 : version == 3 && (format_flags & 0xC0) != 0;
    if (compressed_or_encrypted || id.empty()) continue;
    std::size_t skip = 0;
    if (version >= 4) {
      if (format_flags & 0x40) skip += 1;  // group id
      if (format_flags & 0x01) skip += 4;  // data length indicator
    } else if (version == 3 && (format_flags & 0x20)) {
      skip += 1;
    }
    if (skip >= data.size()) continue;
    data = data.subspan(skip);
    std::vector<std::uint8_t> resynced;
    if (version >= 4 && ((format_flags & 0x02) || (flags & 0x80))) {
      resynced = resynchronise(data);
      data = resynced;
    }
    if (auto text = decode_frame_text(data)) apply_frame(id, *text, tags);
  }
  return true;
}

std::optional<LenientId3Tags> read_id3_tags_lenient(const std::filesystem::path& path) {
  auto file = BinaryFile::open(path);
  if (!file) return std::nullopt;
  LenientId3Tags tags;
  bool found = read_id3v2_at(*file, 0, tags);
  if (!found) {
    std::uint8_t magic[4];
    if (file->seek(0) && file->read_exact(magic) && std::memcmp(magic, "fLaC", 4) == 0) {
      const std::uint64_t length = file->size().value_or(0);
      std::vector<std::uint8_t> head(std::min<std::uint64_t>(length, kFlacSearchBytes));
      std::size_t got = 0;
      if (file->seek(0)) got = file->read_some(head).value_or(0);
      const std::string_view view(reinterpret_cast<const char*>(head.data()), got);
      const std::size_t at = view.find("ID3");
      if (at != std::string_view::npos) found = read_id3v2_at(*file, at, tags);
    }
  }
  const std::uint64_t length = file->size().value_or(0);
  std::uint8_t v1[128];
  if (length >= 128 && file->seek(length - 128) && file->read_exact(v1) && std::memcmp(v1, "TAG", 3) == 0) {
    const auto fill = [](std::optional<std::string>& field, std::string value) {
      if (!field && !value.empty()) field = std::move(value);
    };
    fill(tags.title, id3v1_text(v1 + 3, 30));
    fill(tags.artist, id3v1_text(v1 + 33, 30));
    fill(tags.album, id3v1_text(v1 + 63, 30));
    if (!tags.year) tags.year = signed_decimal(id3v1_text(v1 + 93, 4));
    if (!tags.track_number && v1[125] == 0 && v1[126] != 0) tags.track_number = v1[126];
  }
  if (!found && !tags.title && !tags.artist && !tags.album) return std::nullopt;
  return tags;
}

bool tag_reader_error_allows_lenient_tag_fallback(std::string_view error_text) {
  const std::string lower = ascii::lower(error_text);
  for (std::string_view phrase :
       {"invalid byte order mark", "byte order mark", "utf-16", "text decoding", "invalid characters"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace corvane::local::scanner::id3_lenient
