#include "local_library/enrichment/matching.hpp"

#include <gtest/gtest.h>

#include "local_library/enrichment/enrichment.hpp"

namespace corvane::local_library::enrichment {
namespace {

using nlohmann::json;

TEST(EnrichmentNames, NormalisingAndScoringFollowTheNameRules) {
  const std::pair<const char*, const char*> normalised[] = {
      {"The Beatles", "beatles"}, {"Theatre", "theatre"},     {"  R.E.M.  ", "rem"},
      {"Jay-Z", "jayz"},          {"AC/DC", "ac/dc"},         {"Sigur  R\xC3\xB3s", "sigur r\xC3\xB3s"}};
  for (const auto& [in, out] : normalised) EXPECT_EQ(normalize_name(in), out) << in;

  struct Case {
    const char* a;
    const char* b;
    std::uint32_t score;
  };
  const Case scores[] = {{"The Beatles", "Beatles", 100}, {"Beatles", "The Beatles Revival Band", 80},
                         {"Prince", "Prince Buster", 80}, {"Genesis", "Genesis.", 100},
                         {"Queen", "Queens", 92},         {"Abba", "Queen", 0},
                         {"", "Abba", 0},                 {"Abba", "", 0},
                         {"...", "Abba", 80}};
  for (const auto& c : scores) EXPECT_EQ(score_name_match(c.a, c.b), c.score) << c.a << " / " << c.b;
}

TEST(EnrichmentNames, QueryAndDateHelpers) {
  EXPECT_EQ(escape_lucene("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(percent_encode("a b/\xC3\xA9~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(wiki_title(" Daft Punk "), "Daft_Punk");
  EXPECT_EQ(wiki_title("AC/DC & Co"), "AC%2FDC_%26_Co");

  const std::pair<const char*, std::optional<std::int32_t>> years[] = {
      {"1999-05-01", 1999}, {" 2003 ", 2003}, {"0000", 0}, {"199", std::nullopt}, {"19a9-01", std::nullopt},
      {"123\xC3\xA9", std::nullopt}};
  for (const auto& [in, out] : years) EXPECT_EQ(year_from_release_date(std::string(in)), out) << in;
  EXPECT_EQ(year_from_release_date(std::nullopt), std::nullopt);

  for (const char* musician : {"English rock band", "American DJ and record producer", "Husband of ..."}) {
    EXPECT_TRUE(wiki_description_is_musician(musician)) << musician;
  }
  for (const char* other : {"American actor", ""}) EXPECT_FALSE(wiki_description_is_musician(other)) << other;
}

json release(const char* title, const char* artist, const char* id) {
  return {{"id", id}, {"title", title}, {"artist-credit", json::array({{{"artist", {{"name", artist}}}}})}};
}

TEST(EnrichmentMatching, BestReleaseTakesTheHighestCombinedScoreAndTheLaterOnATie) {
  EXPECT_FALSE(best_album_match("Abbey Road", "The Beatles", {}));
  auto exact = best_album_match("Abbey Road", "The Beatles", {release("Abbey Road", "Beatles", "a")});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->second, 100u);
  // Exact title with an artist score of 80: 55 + 36.
  auto partial = best_album_match("Abbey Road", "Beatles", {release("Abbey Road", "The Beatles Revival Band", "b")});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->second, 91u);
  auto tie = best_album_match("Abbey Road", "Beatles", {release("Abbey Road", "Beatles", "first"),
                                                         release("Abbey Road", "Beatles", "second")});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->first["id"], "second");
  EXPECT_FALSE(best_album_match("Abbey Road", "Beatles", {release("Thriller", "Michael Jackson", "c")}));

  const json credits = {{"artist-credit", json::array({{{"name", "  Queen  "}}})}};
  EXPECT_EQ(release_artist_score(credits, "Queen"), 100u);
  EXPECT_EQ(release_artist_score(json{{"artist-credit", json::array()}}, "Queen"), 0u);
}

TEST(EnrichmentMatching, ResultArraysAndCatalogueItemsComeFromEitherShape) {
  const json reply = {{"releases", 3}, {"results", json::array({1, 2})}};
  EXPECT_EQ(extract_result_array(&reply, "releases").size(), 2u);
  EXPECT_TRUE(extract_result_array(nullptr, "releases").empty());

  const json item = {{"title", "Discovery"}, {"artist", {{"name", " "}}}, {"artists", json::array({{{"name", "Daft Punk"}}})}};
  EXPECT_EQ(extract_qobuz_album_items(json{{"albums", {{"items", json::array({item})}}}}).size(), 1u);
  EXPECT_EQ(extract_qobuz_album_items(json{{"albums", json::array({item, item})}}).size(), 2u);
  EXPECT_EQ(qobuz_artist_score(item, "Daft Punk"), 100u);
  // Title 80 with an exact artist gives 89, above the catalogue's threshold of 85.
  auto best = best_qobuz_album_match("Discovery", "Daft Punk",
                                     {json{{"title", "Discovery (Deluxe Edition Remastered)"}, {"artist", {{"name", "Daft Punk"}}}}});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->second, 89u);
}

TEST(EnrichmentJobRows, EntityKeysParseStrictly) {
  EXPECT_EQ(parse_entity_ref("enrich:album:12"), EnrichmentEntity(AlbumEntity{12}));
  EXPECT_EQ(parse_entity_ref("enrich:album:+7"), EnrichmentEntity(AlbumEntity{7}));
  EXPECT_EQ(parse_entity_ref("enrich:artist:-3"), EnrichmentEntity(ArtistEntity{-3}));
  EXPECT_EQ(parse_entity_ref("enrich:artist:-9223372036854775808"), EnrichmentEntity(ArtistEntity{INT64_MIN}));
  for (const char* bad : {"enrich:album:", "enrich:album:-", "enrich:album: 5", "enrich:Album:5", "album:5",
                          "enrich:album:9223372036854775808", "enrich:album:5x", ""}) {
    EXPECT_FALSE(parse_entity_ref(bad)) << bad;
  }
  EXPECT_EQ(entity_key(AlbumEntity{4}), "enrich:album:4");

  EXPECT_TRUE(is_uuid(" b10bbbfc-cf9e-42e0-be17-e2c3e1d2600d "));
  EXPECT_TRUE(is_uuid("----b10bbbfccf9e42e0be17e2c3e1d2600d"));  // where the hyphens stand is not checked
  EXPECT_FALSE(is_uuid("b10bbbfc-cf9e-42e0-be17-e2c3e1d2600g"));
  EXPECT_FALSE(is_uuid("b10bbbfc-cf9e-42e0-be17-e2c3e1d2600"));

  EXPECT_EQ(json_str(json{{"a", "  "}, {"b", " x "}}, {"a", "b"}), "x");
  EXPECT_EQ(json_str(json{{"a", 1}}, {"a"}), std::nullopt);
}

TEST(EnrichmentJobRows, LongReasonsAreCutOnACharacterBoundary) {
  const std::string ascii(300, 'a');
  const std::string capped = cap_reason(ascii);
  EXPECT_EQ(capped, std::string(237, 'a') + "\u2026");
  EXPECT_LE(capped.size(), kMaxReasonBytes);
  // A two-byte character straddling byte 237 is left out whole.
  const std::string straddling = std::string(236, 'a') + "\xC3\xA9" + std::string(100, 'b');
  EXPECT_EQ(cap_reason(straddling), std::string(236, 'a') + "\u2026");
  EXPECT_EQ(cap_reason("short"), "short");
}

}  // namespace
}  // namespace corvane::local_library::enrichment
