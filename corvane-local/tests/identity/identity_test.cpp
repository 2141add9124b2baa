#include "corvane-local/identity/identity.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace corvane::local::identity {
namespace {

std::string key_of(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) key += kKeySeparator;
    key += part;
    first = false;
  }
  return key;
}

TEST(AlbumTitleNormalForm, FollowsTheTitleRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The alone", "alone"},
      {"The The", "the"},
      {"  THE   quiet  ", "quiet"},
      {"The", "the"},
      {"", ""},
      {"\u3000Ｑｕｉｅｔ\u00a0Ｈｏｕｒｓ ", "quiet hours"},  // full-width letters fold under NFKC
      {"STRASSE \u00c9t\u00c9", "strasse \u00e9t\u00e9"},
      {"\u0130stanbul", "i\u0307stanbul"},  // full lower-casing: one code point becomes two
      {"Night\tSongs\n(Disc 2)", "night songs (disc 2)"},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(normalize_album_title(title), expected) << title;
  }
}

TEST(DiscTitleSuffix, OnlyDiscTwoOrMoreAfterATitleCounts) {
  using Parsed = std::optional<std::pair<std::string, std::int64_t>>;
  const std::vector<std::pair<std::string, Parsed>> cases = {
      {"Night Songs (Disc 2)", Parsed({"Night Songs", 2})},
      {"Night Songs (Disc 2) [Remastered]", Parsed({"Night Songs", 2})},
      {"A (Disc 9) B (Disc 3)", Parsed({"A (Disc 9) B", 3})},
      {"Night Songs (Disc +4)", Parsed({"Night Songs", 4})},
      {"Night Songs (disc 2)", std::nullopt},
      {"(Disc 2)", std::nullopt},
      {"  (Disc 2)", std::nullopt},
      {"Night Songs (Disc 1)", std::nullopt},
      {"Night Songs (Disc 0)", std::nullopt},
      {"Night Songs (Disc two)", std::nullopt},
      {"Night Songs (Disc 2", std::nullopt},
      {"Night Songs (Disc 99999999999999999999)", std::nullopt},
  };
  for (const auto& [title, expected] : cases) {
    EXPECT_EQ(parse_disc_album_suffix(title), expected) << title;
  }
}

TEST(DiscFolderNames, RecogniseStemSeparatorsAndDigit) {
  for (std::string_view yes : {"CD1", "cd 2", "[Disc 03]", "(Disk-1)", "disc_2 bonus", " Disc.:4 ",
                               "( cd 7 )"}) {
    EXPECT_TRUE(is_disc_media_folder(yes)) << yes;
  }
  for (std::string_view no : {"Disc", "Discography", "cds", "disc one", "", "   ", "[]", "()",
                              "CD", "Bonus CD1", "[Disc 1"}) {
    EXPECT_FALSE(is_disc_media_folder(no)) << no;
  }
}

TEST(FolderTokens, FileShapedComponentsAndDiscFoldersAreCorrected) {
  EXPECT_TRUE(last_path_component_is_audio_file("/music/a/01.FLAC"));
  EXPECT_TRUE(last_path_component_is_audio_file(".wv"));
  EXPECT_TRUE(last_path_component_is_audio_file("c:\\music\\x.Opus"));
  EXPECT_FALSE(last_path_component_is_audio_file("/music/a/"));
  EXPECT_FALSE(last_path_component_is_audio_file("/music/a/cover.jpg"));

  EXPECT_EQ(coerce_file_shaped_folder_token("/music/a/b.flac/c.mp3"), "/music/a");
  EXPECT_EQ(coerce_file_shaped_folder_token("Track.flac"), "");
  EXPECT_EQ(coerce_file_shaped_folder_token("  /music/a  "), "/music/a");
  EXPECT_EQ(coerce_file_shaped_folder_token(""), "");

  EXPECT_EQ(lift_disc_folder_token("/music/album/cd1"), "/music/album");
  EXPECT_EQ(lift_disc_folder_token("/music/album/cd1/"), "/music/album");
  EXPECT_EQ(lift_disc_folder_token("cd1"), "cd1");
  EXPECT_EQ(lift_disc_folder_token("/music/album"), "/music/album");
  // One level per call.
  EXPECT_EQ(lift_disc_folder_token("/music/album/CD1/Disc 1"), "/music/album/CD1");

  EXPECT_EQ(album_folder_identity_token("/Music/Night Songs/CD2/03.dsf"), "/Music/Night Songs");
  EXPECT_EQ(album_folder_identity_token("Track.flac"), "");
}

TEST(IdentityKey, BuildsFivePartsAsInTheWorkedExamples) {
  EXPECT_EQ(canonical_album_identity_key(
                "  The Quiet  Hours ", 42, std::nullopt, false,
                album_folder_identity_token("/media/alice/Music/Zez Ziva/The Quiet Hours/01 Intro.flac")),
            key_of({"quiet hours", "42", "1", "pcm", "/media/alice/Music/Zez Ziva/The Quiet Hours"}));
  EXPECT_EQ(canonical_album_identity_key("Night Songs (Disc 2)", 7, 1, true,
                                         album_folder_identity_token("/Music/Night Songs/CD2/03.dsf")),
            key_of({"night songs", "7", "2", "dsd", "/Music/Night Songs"}));
  EXPECT_EQ(canonical_album_identity_key("Night Songs (Disc 1)", 7, 1, false, "/music/night songs"),
            key_of({"night songs (disc 1)", "7", "1", "pcm", "/music/night songs"}));
  EXPECT_EQ(canonical_album_identity_key("Live", std::nullopt, 0, false, ""),
            key_of({"live", "0", "1", "pcm", ""}));
  EXPECT_EQ(canonical_album_identity_key("Live", 3, 2, false, "C:/Music/Live/01 Track.FLAC"),
            key_of({"live", "3", "2", "pcm", "C:/Music/Live"}));
  EXPECT_EQ(canonical_album_identity_key("Live", 3, -5, false, ""), key_of({"live", "3", "1", "pcm", ""}));
  // An empty title starts the key with the separator.
  EXPECT_TRUE(canonical_album_identity_key("", 1, 1, false, "/m").starts_with(kKeySeparator));
  // Nested disc folders still give the album folder: the builder lifts once more.
  EXPECT_EQ(canonical_album_identity_key("X", 1, 1, false,
                                         album_folder_identity_token("/m/Album/CD1/Disc 1/01.flac")),
            key_of({"x", "1", "1", "pcm", "/m/Album"}));
}

TEST(YearTokens, TakeTheFirstFourDigitsAnywhere) {
  EXPECT_EQ(year_token_from_date_string("2001-05-03"), 2001);
  EXPECT_EQ(year_token_from_date_string(" 2001 "), 2001);
  EXPECT_EQ(year_token_from_date_string("03/2001"), 320);
  EXPECT_EQ(year_token_from_date_string("0000"), 0);
  EXPECT_EQ(year_token_from_date_string("199"), std::nullopt);
  EXPECT_EQ(release_date_identity_token(std::string("x"), std::string("1999-01"), false, 0), "1999");
  EXPECT_EQ(release_date_identity_token(std::nullopt, std::nullopt, true, -4), "-4");
  EXPECT_EQ(release_date_identity_token(std::nullopt, std::nullopt, false, 7), "");
}

TEST(CompilationClusterKey, CutsDiscAndVolumeSuffixes) {
  EXPECT_EQ(compilation_merge_cluster_key("Summer Hits, Vol. 2 (Disc 1)"), "summer hits");
  EXPECT_EQ(compilation_merge_cluster_key("SUMMER HITS volume 3"), "summer hits");
  EXPECT_EQ(compilation_merge_cluster_key("Hits Vol. 10"), "hits vol. 10");
  EXPECT_EQ(compilation_merge_cluster_key("Hits (Disc 2) (Disc 1)"), "hits");
  EXPECT_EQ(compilation_merge_cluster_key(", Vol. 1"), "");
}

TEST(WindowsFolderTokens, AreFullFilePathsOnly) {
  const std::string prefix = key_of({"t", "1", "1", "pcm", ""});
  EXPECT_TRUE(identity_key_has_windows_full_path_folder_token(prefix + "//nas/music/a/01.wav"));
  EXPECT_TRUE(identity_key_has_windows_full_path_folder_token(prefix + "c:/music/a/01.flac"));
  EXPECT_FALSE(identity_key_has_windows_full_path_folder_token(prefix + "c:/music/a"));
  EXPECT_FALSE(identity_key_has_windows_full_path_folder_token(prefix + "/users/x/music/a/01.flac"));
}

class IdentityCatalogTest : public testing::EngineTest {
 protected:
  std::int64_t add_album(const std::string& title, const std::string& extra_columns = "",
                         const std::string& extra_values = "") {
    return exec_insert("INSERT INTO albums(created_at, updated_at, title, sort_title" + extra_columns + ") VALUES ('x', 'x', '" +
                       title + "', '" + title + "'" + extra_values + ")");
  }
  void add_track(std::int64_t album_id, std::int64_t file_id, const std::string& status,
                 const std::string& year = "NULL", const std::string& original_date = "NULL",
                 int is_dsd = 0) {
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status, year, "
                "original_date, is_dsd) VALUES (" +
                std::to_string(file_id) + ", 't', 't', " + std::to_string(album_id) + ", '" +
                status + "', " + year + ", " + original_date + ", " + std::to_string(is_dsd) + ")");
  }
  std::optional<std::int64_t> album_year(std::int64_t id) {
    return scalar<std::optional<std::int64_t>>("SELECT year FROM albums WHERE id = " +
                                               std::to_string(id));
  }
  void apply_year(std::int64_t id) {
    DbConnectionGuard db = library().connection();
    auto applied = apply_album_display_year(*db, id, "2026-01-01T00:00:00Z");
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }
};

TEST_F(IdentityCatalogTest, FolderTokenAndMediaClassComeFromPresentTracks) {
  const auto folder = add_folder_row("/m");
  const auto album = add_album("A");
  const auto missing_dsd = add_file_row(folder, "/m/A/CD1/00.dsf", "missing");
  const auto second = add_file_row(folder, "/m/A/CD2/02.flac");
  const auto first = add_file_row(folder, "/m/A/CD1/01.flac");
  add_track(album, missing_dsd, "missing", "NULL", "NULL", 1);
  add_track(album, second, "present");
  add_track(album, first, "present");
  DbConnectionGuard db = library().connection();
  EXPECT_EQ(*load_album_folder_token(*db, album), "/m/A");
  EXPECT_FALSE(*album_media_class_from_tracks(*db, album));
  EXPECT_EQ(*load_album_folder_token(*db, album + 100), "");
}

TEST_F(IdentityCatalogTest, DisplayYearPrefersAlbumDateThenCommonTrackYear) {
  const auto folder = add_folder_row("/m");
  auto file = [&, n = 0]() mutable { return add_file_row(folder, "/m/f" + std::to_string(n++)); };

  const auto zero_date = add_album("Z", ", date", ", '0000'");
  add_track(zero_date, file(), "present", "1999");
  add_track(zero_date, file(), "present", "1999");
  add_track(zero_date, file(), "present", "2001");
  apply_year(zero_date);
  EXPECT_EQ(album_year(zero_date), 1999);

  const auto tie = add_album("T");
  add_track(tie, file(), "present", "1999");
  add_track(tie, file(), "present", "NULL", "'2001-02-03'");
  add_track(tie, file(), "missing", "1999");
  apply_year(tie);
  EXPECT_EQ(album_year(tie), 2001);

  const auto dated = add_album("D", ", release_date, year", ", '1987-06', 5");
  add_track(dated, file(), "present", "2001");
  apply_year(dated);
  EXPECT_EQ(album_year(dated), 1987);

  const auto cleared = add_album("C", ", year", ", 1970");
  apply_year(cleared);
  EXPECT_EQ(album_year(cleared), std::nullopt);

  const auto edited = add_album("E", ", user_edited, year", ", 1, 1950");
  add_track(edited, file(), "present", "2001");
  apply_year(edited);
  EXPECT_EQ(album_year(edited), 1950);

  // A year that is already right leaves the row untouched, its time included.
  for (std::int64_t album : {zero_date, tie, dated, cleared}) {
    exec_insert("UPDATE albums SET updated_at = 'before' WHERE id = " + std::to_string(album));
    apply_year(album);
    EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM albums WHERE id = " + std::to_string(album)), "before");
  }
}

TEST_F(IdentityCatalogTest, WindowsTokenScanFindsOldKeys) {
  add_album("A", ", identity_key", ", 'a" + std::string(kKeySeparator) + "/m/a'");
  {
    DbConnectionGuard db = library().connection();
    EXPECT_FALSE(*library_has_windows_full_path_folder_tokens(*db));
  }
  add_album("B", ", identity_key", ", 'b" + std::string(kKeySeparator) + "c:/m/b/01.flac'");
  DbConnectionGuard db = library().connection();
  EXPECT_TRUE(*library_has_windows_full_path_folder_tokens(*db));
}

}  // namespace
}  // namespace corvane::local::identity
