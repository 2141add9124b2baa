#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/staged_compact.hpp"

namespace corvane::local::scanner::tags {
namespace {

TrackTags full_tags() {
  TrackTags t;
  t.title = "Tïtle \"quoted\" back\\slash tab\t nl\n bell\x07 del\x7F 日本 🎵";
  t.album = "";
  t.album_artist = "Ärtist";
  t.artists = {"A", "B", "Ç"};
  t.composers = {"Comp"};
  t.genres = {"Rock", ""};
  t.is_compilation = true;
  t.track_number = 0;
  t.track_total = std::numeric_limits<std::int64_t>::max();
  t.disc_number = std::numeric_limits<std::int64_t>::min();
  t.disc_total = -1;
  t.year = 1999;
  t.date = "1999-05-01";
  t.original_date = "1998";
  t.album_sort_title = "Sort";
  t.musicbrainz_recording_id = "b1a9c0e2-0000-4000-8000-000000000001";
  t.musicbrainz_release_id = "b1a9c0e2-0000-4000-8000-000000000002";
  t.musicbrainz_release_group_id = "b1a9c0e2-0000-4000-8000-000000000003";
  t.replaygain_track_gain = -6.54;
  t.replaygain_track_peak = 0.98765432109876543;
  t.replaygain_album_gain = 1e-300;
  t.replaygain_album_peak = 123456789.0;
  t.r128_track_gain = -0.0;
  t.duration_ms = 215000;
  t.sample_rate = 44100;
  t.bit_depth = 24;
  t.channels = 2;
  t.codec = "flac";
  t.container = "flac";
  t.is_dsd = true;
  t.dsd_rate = 2822400;
  t.album_artist_is_synthetic = true;
  return t;
}

std::string encoded(const TrackTags& tags) { return encode_staged_tags(tags).value(); }

// The staged form as the general JSON writer gives it: what the encoder must write byte for byte.
std::string written_by_general_writer(const TrackTags& t) {
  using nlohmann::ordered_json;
  const auto value = [](const auto& field) -> ordered_json {
    if (!field) return nullptr;
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(*field)>>) {
      if (!std::isfinite(*field)) return nullptr;
    }
    return *field;
  };
  ordered_json d = ordered_json::object();
  d["title"] = value(t.title);
  d["album"] = value(t.album);
  d["album_artist"] = value(t.album_artist);
  d["artists"] = t.artists;
  d["composers"] = t.composers;
  d["genres"] = t.genres;
  d["is_compilation"] = t.is_compilation;
  d["track_number"] = value(t.track_number);
  d["track_total"] = value(t.track_total);
  d["disc_number"] = value(t.disc_number);
  d["disc_total"] = value(t.disc_total);
  d["year"] = value(t.year);
  d["date"] = value(t.date);
  d["original_date"] = value(t.original_date);
  d["album_sort_title"] = value(t.album_sort_title);
  d["musicbrainz_recording_id"] = value(t.musicbrainz_recording_id);
  d["musicbrainz_release_id"] = value(t.musicbrainz_release_id);
  d["musicbrainz_release_group_id"] = value(t.musicbrainz_release_group_id);
  d["replaygain_track_gain"] = value(t.replaygain_track_gain);
  d["replaygain_track_peak"] = value(t.replaygain_track_peak);
  d["replaygain_album_gain"] = value(t.replaygain_album_gain);
  d["replaygain_album_peak"] = value(t.replaygain_album_peak);
  d["r128_track_gain"] = value(t.r128_track_gain);
  d["duration_ms"] = value(t.duration_ms);
  d["sample_rate"] = value(t.sample_rate);
  d["bit_depth"] = value(t.bit_depth);
  d["channels"] = value(t.channels);
  d["codec"] = value(t.codec);
  d["container"] = value(t.container);
  d["is_dsd"] = t.is_dsd;
  d["dsd_rate"] = value(t.dsd_rate);
  d["album_artist_is_synthetic"] = t.album_artist_is_synthetic;
  return d.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// `text` with its first `from` replaced by `to`; the test fails if `from` is not there.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The quick path and the general reader must agree on every text: the same tags or the same error.
void expect_same_as_general_reader(const std::string& text) {
  const auto quick = decode_staged_tags(text);
  const auto general = decode_staged_tags_generally(text);
  ASSERT_EQ(quick.ok(), general.ok()) << text;
  if (general.ok()) {
    EXPECT_EQ(*quick, *general) << text;
  } else {
    EXPECT_EQ(quick.error().message, general.error().message) << text;
  }
}

TEST(StagedCompact, ReadsTheEncodersFormLikeTheGeneralReader) {
  const std::string empty = encoded(TrackTags{});
  const std::string full = encoded(full_tags());
  const std::vector<std::string> cases = {
      empty,
      full,
      // Forms the encoder does not write but JSON allows, with the same meaning.
      replaced(full, "\"Ärtist\"", R"("\u00c4rt\u00C9\/\b\f\r\u0000")"),
      replaced(empty, "\"year\":null", "\"year\":-0"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":3"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":-1.5E+2"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":0.5e-3"),
      replaced(empty, "\"codec\":null", "\"codec\":\"\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF\xEF\xBF\xBD\""),
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(decode_compact_staged_tags(text).has_value()) << text;
    expect_same_as_general_reader(text);
  }
  EXPECT_EQ(decode_compact_staged_tags(full), full_tags());
}

TEST(StagedCompact, LeavesEveryOtherTextToTheGeneralReader) {
  const std::string empty = encoded(TrackTags{});
  const std::string full = encoded(full_tags());
  const std::vector<std::string> cases = {
      "",
      "{}",
      "[]",
      "null",
      empty.substr(0, empty.size() - 1),
      empty + " ",
      empty + "{}",
      " " + empty,
      replaced(empty, "\"title\":null", "\"title\": null"),
      // Valid for the general reader: another key order, an unknown key, an escaped surrogate pair.
      replaced(replaced(empty, "\"title\":null,", ""), "\"album\":null", "\"album\":null,\"title\":\"T\""),
      replaced(empty, "{", "{\"extra\":1,"),
      replaced(empty, "\"title\":null", R"("title":"\ud83c\udfb5")"),
      replaced(empty, "\"year\":null", "\"year\":9223372036854775808"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":1e400"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":18446744073709551615"),
      // Refused by the general reader.
      replaced(empty, "\"title\":null,", ""),
      replaced(empty, "\"album\":null", "\"title\":null"),
      replaced(empty, "\"year\":null", "\"year\":1.0"),
      replaced(empty, "\"year\":null", "\"year\":1e3"),
      replaced(empty, "\"year\":null", "\"year\":01"),
      replaced(empty, "\"year\":null", "\"year\":-"),
      replaced(empty, "\"year\":null", "\"year\":+1"),
      replaced(empty, "\"year\":null", "\"year\":\"1999\""),
      replaced(empty, "\"year\":null", "\"year\":-9223372036854775809"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":1."),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":.5"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":1e"),
      replaced(empty, "\"replaygain_track_gain\":null", "\"replaygain_track_gain\":NaN"),
      replaced(empty, "\"title\":null", "\"title\":1"),
      replaced(empty, "\"title\":null", "\"title\":\"a\x01\""),
      replaced(empty, "\"title\":null", R"("title":"\x")"),
      replaced(empty, "\"title\":null", R"("title":"\u12")"),
      replaced(empty, "\"title\":null", R"("title":"\ud83c")"),
      replaced(empty, "\"title\":null", R"("title":"\udfb5")"),
      replaced(empty, "\"title\":null", "\"title\":\"\xC0\x80\""),
      replaced(empty, "\"title\":null", "\"title\":\"\xED\xA0\x80\""),
      replaced(empty, "\"title\":null", "\"title\":\"\xF4\x90\x80\x80\""),
      replaced(empty, "\"title\":null", "\"title\":\"\xE6\x97\""),
      replaced(empty, "\"title\":null", "\"title\":\"\xFF\""),
      replaced(empty, "\"title\":null", "\"title\":\"open"),
      replaced(empty, "\"artists\":[]", "\"artists\":null"),
      replaced(empty, "\"artists\":[]", "\"artists\":[1]"),
      replaced(empty, "\"artists\":[]", "\"artists\":[\"a\",]"),
      replaced(empty, "\"artists\":[]", "\"artists\":[\"a\""),
      replaced(empty, "\"is_dsd\":false", "\"is_dsd\":null"),
      replaced(empty, "\"is_dsd\":false", "\"is_dsd\":fals"),
      replaced(empty, "\"is_dsd\":false", "\"is_dsd\":0"),
      replaced(full, "\"flac\"", "\"fl\xE2\x82\""),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(decode_compact_staged_tags(text).has_value()) << text;
    expect_same_as_general_reader(text);
  }
}

TEST(StagedEncoding, WritesWhatTheGeneralJsonWriterWrites) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {
      "",
      every_byte,
      std::string("nul\0inside", 10),
      "日本 🎵 \xF4\x8F\xBF\xBF",
      // Not well-formed UTF-8: a lone continuation, a cut sequence, an overlong form, a
      // surrogate, a byte never used, and one at the very end.
      "a\x80" "b",
      "cut \xE6\x97",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xFF",
      "ok then bad\xC3",
  };
  const std::vector<double> gains = {0.0, -0.0, 1.0, -6.54, 0.1, 1e-5, 1e-300, 123456789.0, 1e21, 5e-324,
                                     0.98765432109876543, std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
  std::vector<TrackTags> cases = {TrackTags{}, full_tags()};
  for (const std::string& text : texts) {
    TrackTags t = full_tags();
    t.title = text;
    t.artists = {text, "plain", text};
    t.codec = text;
    cases.push_back(std::move(t));
  }
  for (const double gain : gains) {
    TrackTags t;
    t.replaygain_track_gain = gain;
    t.r128_track_gain = -gain;
    cases.push_back(std::move(t));
  }
  for (const auto& tags : cases) {
    const std::string expected = written_by_general_writer(tags);
    EXPECT_EQ(encoded(tags), expected);
    expect_same_as_general_reader(expected);
  }
}

}  // namespace
}  // namespace corvane::local::scanner::tags
