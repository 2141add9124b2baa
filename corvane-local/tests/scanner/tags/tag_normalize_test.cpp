#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane-local/scanner/tags/normalize.hpp"

namespace corvane::local::scanner::tags {
namespace {

using Strings = std::vector<std::string>;

TEST(TagNormalize, CleanAndParseFloatFollowTheirGrammar) {
  EXPECT_EQ(clean(std::string_view("  ")), std::nullopt);
  EXPECT_EQ(clean(std::string_view(" a b ")), "a b");
  EXPECT_EQ(clean(std::string_view("\xC2\xA0x\xE3\x80\x80")), "x");  // no-break and ideographic spaces

  EXPECT_EQ(parse_float(std::string("-6.54 dB")), -6.54);
  EXPECT_EQ(parse_float(std::string("+1.5e1")), 15.0);
  EXPECT_EQ(parse_float(std::string("dB -6")), std::nullopt);
  EXPECT_EQ(parse_float(std::string("")), std::nullopt);
  EXPECT_EQ(parse_float(std::string("abc")), std::nullopt);
  EXPECT_EQ(parse_float(std::nullopt), std::nullopt);
}

TEST(TagNormalize, TagNumbersTakeTheFirstUnsigned32BitPart) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"3/12", 3}, {"/12", 12}, {"x/y", std::nullopt}, {std::string("7\0" "9", 3), 7},
      {"4294967296", std::nullopt}, {"-3", std::nullopt}, {"+3", 3}, {" 5 / 9 ", 5}, {"", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_tag_number_text(text), expected) << text;
  }
}

TEST(TagNormalize, YearIsTheFirstPlausibleRunOfExactlyFourDigits) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2003-05-01", 2003}, {"May 5, 1998", 1998}, {"'98", std::nullopt}, {"12345 1987", 1987},
      {"0000-00-00", std::nullopt}, {"unknown", std::nullopt}, {"05/2001", 2001}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_year_from_date_string(text), expected) << text;
  }
}

TEST(TagNormalize, FilenameTrackPrefixIsDigitsOnly) {
  EXPECT_EQ(parse_filename_track_prefix("01"), 1);
  EXPECT_EQ(parse_filename_track_prefix("0"), 0);
  EXPECT_EQ(parse_filename_track_prefix("1a"), std::nullopt);
  EXPECT_EQ(parse_filename_track_prefix(" 1"), std::nullopt);
  EXPECT_EQ(parse_filename_track_prefix("99999999999999999999"), std::nullopt);
}

TEST(TagNormalize, GenresSplitIntoCanonicalEntries) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Rock; Pop", {"Pop/Rock"}},
      {"Rock/Pop", {"Pop/Rock"}},
      {"Jazz/Funk", {"Funk/Jazz"}},
      {"Rock/Pop/Jazz", {"Rock", "Pop", "Jazz"}},
      {"Electronic, electronic, Ambient", {"Electronic", "electronic", "Ambient"}},
      {"Rock, Rock", {"Rock"}},
      {"Hip-Hop/Rap", {"Hip-Hop/Rap"}},
      {"Rock/" + std::string(33, 'x'), {"Rock", std::string(33, 'x')}},
      {" ;, ; ", {}},
      {"POP; rock", {"Pop/Rock"}},
      {"Pop; Rock; Jazz", {"Pop", "Rock", "Jazz"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(split_genres(text), expected) << text;
  }
}

TEST(TagNormalize, PeopleSplitOnlyAtSemicolonsAndSpacedSlashes) {
  EXPECT_EQ(split_people({"AC/DC"}), Strings({"AC/DC"}));
  EXPECT_EQ(split_people({"Earth, Wind & Fire"}), Strings({"Earth, Wind & Fire"}));
  EXPECT_EQ(split_people({"A; B / C"}), Strings({"A", "B", "C"}));
  EXPECT_EQ(split_people({"A;;A"}), Strings({"A", "A"}));
  EXPECT_EQ(split_people({"First", " Second "}), Strings({"First", "Second"}));
  EXPECT_EQ(split_people({}), Strings());
  EXPECT_EQ(normalize_people({" A", "A", "a", "", "B"}), Strings({"A", "a", "B"}));
}

TEST(TagNormalize, SortNamesDropOneLeadingArticle) {
  EXPECT_EQ(sort_name("The Beatles"), "Beatles");
  EXPECT_EQ(sort_name("the the"), "the");
  EXPECT_EQ(sort_name("A"), "A");
  EXPECT_EQ(sort_name("An Album"), "Album");
  EXPECT_EQ(sort_name("Théâtre"), "Théâtre");
  EXPECT_EQ(sort_name("The   Who"), "  Who");

  EXPECT_EQ(natural_sort_key("Track 2"), "track 0000000002");
  EXPECT_EQ(natural_sort_key("Vol. 007"), "vol. 0000000007");
  EXPECT_EQ(natural_sort_key("The 1975"), "0000001975");
  EXPECT_EQ(natural_sort_key(std::string(23, '9')), std::string(23, '9'));
  EXPECT_EQ(natural_sort_key("ÉTÉ 2"), "ÉtÉ 0000000002");
}

TEST(TagNormalize, FallbacksFillFromThePathAndAreIdempotent) {
  TrackTags tags;
  apply_fallbacks(tags, "/Music/iTunes/iTunes Media/Music/Artist/Album/CD 2/01 Song.flac");
  EXPECT_EQ(tags.title, "01 Song");
  EXPECT_EQ(tags.album, "Album");
  EXPECT_EQ(tags.artists, Strings({"Unknown Artist"}));
  EXPECT_EQ(tags.album_artist, "Unknown Artist");
  EXPECT_TRUE(tags.album_artist_is_synthetic);
  EXPECT_EQ(tags.track_number, std::nullopt);
  TrackTags again = tags;
  apply_fallbacks(again, "/Music/iTunes/iTunes Media/Music/Artist/Album/CD 2/01 Song.flac");
  EXPECT_EQ(again, tags);

  TrackTags top;
  apply_fallbacks(top, "/Music/song.mp3");
  EXPECT_EQ(top.album, "Music");

  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"/x/y/03 - Intro.dsf", 3}, {"/x/y/7_Track.dff", 7}, {"/x/y/12.dsf", std::nullopt}}) {
    TrackTags dsd;
    dsd.is_dsd = true;
    apply_fallbacks(dsd, path);
    EXPECT_EQ(dsd.track_number, expected) << path;
  }

  TrackTags compilation;
  compilation.is_compilation = true;
  apply_fallbacks(compilation, "/x/VA/01.flac");
  EXPECT_EQ(compilation.album_artist, std::nullopt);
  EXPECT_FALSE(compilation.album_artist_is_synthetic);
}

TEST(TagNormalize, AlbumDatesPreferTheOriginalRelease) {
  TrackTags tags;
  tags.original_date = "unknown";
  tags.date = "2004-06-01";
  EXPECT_EQ(album_year_from_tags(tags), std::nullopt);
  EXPECT_EQ(album_display_date(tags), "unknown");
  tags.album_sort_title = "  ";
  EXPECT_EQ(resolve_album_sort_title(tags, "The Album 2"), "album 0000000002");
  EXPECT_EQ(snapshot_album_title(tags, "/a/Folder/x.flac"), "Folder");
}

}  // namespace
}  // namespace corvane::local::scanner::tags
