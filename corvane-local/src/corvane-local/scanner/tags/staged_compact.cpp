#include "corvane-local/scanner/tags/staged_compact.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "corvane-local/scanner/text_decode.hpp"

namespace corvane::local::scanner::tags {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the members in the order they are asked for. Every method answers false on the first
// thing it does not expect, and the caller gives the whole text up to the general reader.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  bool open() { return take('{'); }
  bool close() { return take('}') && at_ == text_.size(); }

  template <typename Value>
  bool field(std::string_view name, Value& value) {
    if (!first_ && !take(',')) return false;
    first_ = false;
    return take('"') && take_word(name) && take('"') && take(':') && read(value);
  }

 private:
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool take_word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read(bool& value) {
    if (take_word("true")) {
      value = true;
      return true;
    }
    value = false;
    return take_word("false");
  }

  template <typename T>
  bool read(std::optional<T>& value) {
    if (take_word("null")) {
      value.reset();
      return true;
    }
    T read_value{};
    if (!read(read_value)) return false;
    value = std::move(read_value);
    return true;
  }

  bool read(std::vector<std::string>& values) {
    values.clear();
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!read(values.emplace_back())) return false;
    } while (take(','));
    return take(']');
  }

  bool read(std::int64_t& value) {
    bool integral = false;
    const std::string_view token = number_token(integral);
    // A fraction or exponent makes the number a float, which the general reader refuses here.
    return integral && parse_integer(token, value);
  }

  bool read(double& value) {
    bool integral = false;
    const std::string_view token = number_token(integral);
    if (token.empty()) return false;
    if (integral) {
      std::int64_t whole = 0;
      if (!parse_integer(token, whole)) return false;
      value = static_cast<double>(whole);
      return true;
    }
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Out of range (overflow or underflow) is left to the general reader.
    return error == std::errc() && end == token.data() + token.size();
  }

  static bool parse_integer(std::string_view token, std::int64_t& value) {
    if (token.empty()) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    return error == std::errc() && end == token.data() + token.size();
  }

  // A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; empty if there is none.
  std::string_view number_token(bool& integral) {
    const std::size_t start = at_;
    const auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    take('-');
    if (take('0')) {
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') return {};
    } else if (digits() == 0) {
      return {};
    }
    integral = true;
    if (take('.')) {
      integral = false;
      if (digits() == 0) return {};
    }
    if (take('e') || take('E')) {
      integral = false;
      if (!take('+')) take('-');
      if (digits() == 0) return {};
    }
    return text_.substr(start, at_ - start);
  }

  bool read(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    while (at_ < text_.size()) {
      const std::size_t run = at_;
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      if (at_ == text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (!(c == '\\' ? escape(out) : utf8_sequence(out))) return false;
    }
    return false;
  }

  bool escape(std::string& out) {
    ++at_;
    if (at_ >= text_.size()) return false;
    const char kind = text_[at_++];
    switch (kind) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    if (text_.size() - at_ < 4) return false;
    std::uint32_t code_point = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[at_++]);
      if (digit < 0) return false;
      code_point = code_point * 16 + static_cast<std::uint32_t>(digit);
    }
    // Surrogate pairs are rare enough to leave to the general reader.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    text::append_utf8(out, code_point);
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong forms, surrogates or code points past U+10FFFF).
  bool utf8_sequence(std::string& out) {
    const std::size_t length = utf8::well_formed_length(text_.substr(at_));
    if (length == 0) return false;
    out.append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool first_ = true;
};

}  // namespace

std::optional<TrackTags> decode_compact_staged_tags(std::string_view json_text) {
  if (json_text.size() > corvane::json::kDefaultMaxBytes) return std::nullopt;
  CompactReader r(json_text);
  TrackTags t;
  const bool read = r.open() && r.field("title", t.title) && r.field("album", t.album) &&
                    r.field("album_artist", t.album_artist) && r.field("artists", t.artists) &&
                    r.field("composers", t.composers) && r.field("genres", t.genres) &&
                    r.field("is_compilation", t.is_compilation) && r.field("track_number", t.track_number) &&
                    r.field("track_total", t.track_total) && r.field("disc_number", t.disc_number) &&
                    r.field("disc_total", t.disc_total) && r.field("year", t.year) && r.field("date", t.date) &&
                    r.field("original_date", t.original_date) && r.field("album_sort_title", t.album_sort_title) &&
                    r.field("musicbrainz_recording_id", t.musicbrainz_recording_id) &&
                    r.field("musicbrainz_release_id", t.musicbrainz_release_id) &&
                    r.field("musicbrainz_release_group_id", t.musicbrainz_release_group_id) &&
                    r.field("replaygain_track_gain", t.replaygain_track_gain) &&
                    r.field("replaygain_track_peak", t.replaygain_track_peak) &&
                    r.field("replaygain_album_gain", t.replaygain_album_gain) &&
                    r.field("replaygain_album_peak", t.replaygain_album_peak) &&
                    r.field("r128_track_gain", t.r128_track_gain) && r.field("duration_ms", t.duration_ms) &&
                    r.field("sample_rate", t.sample_rate) && r.field("bit_depth", t.bit_depth) &&
                    r.field("channels", t.channels) && r.field("codec", t.codec) &&
                    r.field("container", t.container) && r.field("is_dsd", t.is_dsd) &&
                    r.field("dsd_rate", t.dsd_rate) &&
                    r.field("album_artist_is_synthetic", t.album_artist_is_synthetic) && r.close();
  if (!read) return std::nullopt;
  return t;
}

}  // namespace corvane::local::scanner::tags
