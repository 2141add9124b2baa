#include "corvane-local/scanner/compilations.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_fixture.hpp"

namespace corvane::local::scanner::compilations {
namespace {

TEST(VariousArtistsNames, MatchOnlyTheKnownForms) {
  for (std::string_view yes : {"  VARIOUS ARTISTS  ", "V/A", "Va", "v.a.", "various",
                               "Various Artists (Disc 1)", "various artists [live]", "\u00a0va\u2003"}) {
    EXPECT_TRUE(is_various_artists(yes)) << yes;
  }
  for (std::string_view no : {"Various Artists - Hits", "Various Artist", "v.a", "va.",
                              "\uff56\uff41", "", "   ", "various artists  ("}) {
    EXPECT_FALSE(is_various_artists(no)) << no;
  }
}

TEST(CompilationFlags, AcceptOnlyTheTruthyForms) {
  for (std::string_view yes : {"TRUE", " yes ", "T", "1"}) EXPECT_TRUE(is_truthy_compilation_flag(yes)) << yes;
  for (std::string_view no : {"y", "on", "2", "", "false", "0"}) {
    EXPECT_FALSE(is_truthy_compilation_flag(no)) << no;
  }
}

TEST(AlbumArtistName, ResolvesTagFlagAndDominantPerformer) {
  struct Case {
    bool compilation;
    std::optional<std::string> album_artist;
    std::vector<std::string> track_artists;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, "  Night Owls ", {}, "Night Owls"},
      {false, "V.A.", {"A"}, "Various Artists"},
      {false, "   ", {"A", "A", "B"}, "A"},
      {true, "   ", {"A"}, "Various Artists"},
      {false, std::nullopt, {}, "Unknown Artist"},
      {false, std::nullopt, {"A", "A", "A", "B"}, "A"},
      {false, std::nullopt, {"A", "B"}, "Various Artists"},
      {false, std::nullopt, {"A", "Various Artists", "VA"}, "A"},
      {false, std::nullopt, {" ", "VA"}, "Unknown Artist"},
      {false, std::nullopt, {"B", "B", "A", "C"}, "B"},
      {false, std::nullopt, {"A", "A", "A", "B", "B", "C", "C"}, "Various Artists"},
      {false, std::nullopt, {" A ", "A"}, "A"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.track_artists) label += "[" + a + "]";
    EXPECT_EQ(resolve_album_artist_name(c.compilation, c.album_artist, c.track_artists), c.expected)
        << c.album_artist.value_or("<none>") << " " << label;
  }
}

TEST(ArtistSortNames, DropOneWholeLeadingArticle) {
  EXPECT_EQ(artist_sort_name("The Quiet Hours"), "Quiet Hours");
  EXPECT_EQ(artist_sort_name("an owl"), "owl");
  EXPECT_EQ(artist_sort_name("The"), "The");
  EXPECT_EQ(artist_sort_name("Theatre"), "Theatre");
  EXPECT_EQ(artist_sort_name(" The Owls"), "Owls");
  EXPECT_EQ(artist_sort_name("A  B"), " B");
}

class CompilationCatalogTest : public testing::EngineTest {
 protected:
  std::int64_t add_album(const std::string& title, const std::string& artist_id) {
    return exec_insert("INSERT INTO albums(created_at, updated_at, title, sort_title, album_artist_id) VALUES ('x', 'x', '" + title +
                       "', 'x', " + artist_id + ")");
  }
  std::int64_t add_artist(const std::string& name) {
    return exec_insert("INSERT INTO artists(name, sort_name) VALUES ('" + name + "', 'x')");
  }
  void add_performer_track(std::int64_t album, std::int64_t artist, const std::string& status) {
    const auto folder = folder_ ? *folder_ : *(folder_ = add_folder_row("/m"));
    const auto file = add_file_row(folder, "/m/" + std::to_string(++files_));
    const auto track = exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status) "
                                   "VALUES (" + std::to_string(file) + ", 't', 't', " +
                                   std::to_string(album) + ", '" + status + "')");
    exec_insert("INSERT INTO track_artists(track_id, artist_id, role) VALUES (" +
                std::to_string(track) + ", " + std::to_string(artist) + ", 'performer')");
  }
  bool signal(const std::string& title) {
    DbConnectionGuard db = library().connection();
    auto answer = title_indicates_compilation(*db, title);
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    // Asked among other titles, the title gets the same answer.
    auto together = titles_indicate_compilation(*db, {"Unheard Of", title});
    EXPECT_TRUE(together.ok()) << together.error().message;
    if (answer.ok() && together.ok()) {
      EXPECT_EQ(*together, (std::vector<bool>{false, *answer})) << title;
    }
    return answer.ok() && *answer;
  }
  std::optional<std::int64_t> folder_;
  int files_ = 0;
};

TEST_F(CompilationCatalogTest, TwoAlbumArtistsForATitleSignalACompilation) {
  const auto a = add_artist("A");
  const auto b = add_artist("B");
  add_album("Greatest Hits", std::to_string(a));
  EXPECT_FALSE(signal("greatest  hits"));
  add_album(" The Greatest Hits ", std::to_string(b));
  EXPECT_TRUE(signal("Greatest Hits"));
  // The stored title is only trimmed and ASCII lower-cased: inner spaces must match.
  add_album("Other  Hits", std::to_string(a));
  add_album("Other Hits", std::to_string(b));
  EXPECT_FALSE(signal("Other  Hits"));
  EXPECT_FALSE(signal("the other hits"));
}

TEST_F(CompilationCatalogTest, ThreePresentPerformersSignalACompilation) {
  const auto owner = add_artist("Owner");
  const auto album = add_album("Mix", std::to_string(owner));
  add_album("Mix", "NULL");  // a NULL album artist is not counted
  const auto p1 = add_artist("P1");
  const auto p2 = add_artist("P2");
  const auto p3 = add_artist("P3");
  add_performer_track(album, p1, "present");
  add_performer_track(album, p2, "present");
  add_performer_track(album, p3, "missing");
  EXPECT_FALSE(signal("Mix"));
  add_performer_track(album, p3, "present");
  EXPECT_TRUE(signal("Mix"));
}

TEST_F(CompilationCatalogTest, TitlesAskedTogetherEachGetTheirOwnAnswer) {
  const auto a = add_artist("A");
  add_album("Greatest Hits", std::to_string(a));
  add_album("Greatest Hits", std::to_string(add_artist("B")));
  add_album("Solo", std::to_string(a));
  // Three performers only across "Duo" and "The Duo": each title counts the other's.
  const auto duo = add_album("Duo", std::to_string(a));
  const auto the_duo = add_album("The Duo", std::to_string(a));
  add_performer_track(duo, add_artist("P1"), "present");
  add_performer_track(duo, add_artist("P2"), "present");
  add_performer_track(the_duo, add_artist("P3"), "present");
  const std::vector<std::string> titles{"Greatest Hits", "Solo", "Duo", "The Duo", "Nothing"};
  const std::vector<bool> expected{true, false, true, true, false};
  for (std::size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(signal(titles[i]), expected[i]) << titles[i];
  DbConnectionGuard db = library().connection();
  auto together = titles_indicate_compilation(*db, titles);
  ASSERT_TRUE(together.ok()) << together.error().message;
  EXPECT_EQ(*together, expected);
}

TEST_F(CompilationCatalogTest, UpsertKeepsNameAndOnlyTouchesUpdatedAt) {
  DbConnectionGuard db = library().connection();
  auto first = upsert_artist(*db, " The Owls", "t1");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto again = upsert_artist(*db, " The Owls", "t2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*db->query_one<std::string>("SELECT name || '|' || sort_name || '|' || created_at || '|' "
                                        "|| updated_at FROM artists WHERE id = ?1",
                                        *first),
            " The Owls|Owls|t1|t2");
  EXPECT_EQ(*lookup_various_artists_id(*db), std::nullopt);
  auto various = upsert_artist(*db, "Various Artists", "t3");
  EXPECT_EQ(*lookup_various_artists_id(*db), *various);
}

}  // namespace
}  // namespace corvane::local::scanner::compilations
