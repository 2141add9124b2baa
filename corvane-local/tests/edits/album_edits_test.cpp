#include "corvane-local/edits/album_edits.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace corvane::local::album_edits {
namespace {

class UserEditedIngestTest : public testing::EngineTest {
 protected:
  std::int64_t add_album(const std::string& title, int user_edited) {
    return exec_insert("INSERT INTO albums(created_at, updated_at, title, sort_title, user_edited) VALUES ('x', 'x', '" +
                       title + "', 'x', " + std::to_string(user_edited) + ")");
  }
  void add_track(std::int64_t album, std::int64_t file, const std::string& status = "present") {
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status) VALUES (" +
                std::to_string(file) + ", 't', 't', " + std::to_string(album) + ", '" + status +
                "')");
  }
  std::optional<std::int64_t> find(std::int64_t file, const std::string& title) {
    DbConnectionGuard db = library().connection();
    auto found = find_user_edited_album_for_ingest(*db, file, title);
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? *found : std::nullopt;
  }
};

TEST_F(UserEditedIngestTest, NewFileJoinsEditedAlbumOfItsDirectoryAndTitle) {
  const auto folder = add_folder_row("/m");
  const auto edited = add_album("The Quiet Hours", 1);
  const auto plain = add_album("Quiet Hours", 0);
  add_track(edited, add_file_row(folder, "/m/Quiet/01.flac"));
  add_track(plain, add_file_row(folder, "/m/Plain/01.flac"));
  const auto newcomer = add_file_row(folder, "/m/Quiet/02.flac");
  const auto elsewhere = add_file_row(folder, "/m/Other/02.flac");
  const auto plain_newcomer = add_file_row(folder, "/m/Plain/02.flac");

  EXPECT_EQ(find(newcomer, "  QUIET   hours"), edited);
  EXPECT_EQ(find(newcomer, "Quiet Hours (Disc 2)"), std::nullopt);
  EXPECT_EQ(find(elsewhere, "Quiet Hours"), std::nullopt);
  EXPECT_EQ(find(plain_newcomer, "Quiet Hours"), std::nullopt);
}

TEST_F(UserEditedIngestTest, MissingTracksGiveTheEditedAlbumNoDirectory) {
  const auto folder = add_folder_row("/m");
  const auto edited = add_album("A", 1);
  add_track(edited, add_file_row(folder, "/m/A/01.flac", "missing"), "missing");
  EXPECT_EQ(find(add_file_row(folder, "/m/A/02.flac"), "A"), std::nullopt);
}

TEST_F(UserEditedIngestTest, UnknownFileIsAnError) {
  DbConnectionGuard db = library().connection();
  EXPECT_FALSE(find_user_edited_album_for_ingest(*db, 999, "A").ok());
}

TEST(AlbumDirectoryKeys, AreTheParentFolderKeys) {
  EXPECT_EQ(album_directory_key("/m/A/CD1/01.flac"), "/m/A/CD1");
  EXPECT_EQ(album_directory_key("01.flac"), std::nullopt);
}

}  // namespace
}  // namespace corvane::local::album_edits
