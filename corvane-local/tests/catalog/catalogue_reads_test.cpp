#include <gtest/gtest.h>

#include "corvane-local/catalog/model.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local {
namespace {

using testing::EngineTest;
using testing::EventRecorder;

class CatalogueReads : public EngineTest {};

TEST_F(CatalogueReads, registering_a_folder_again_keeps_its_id_and_replaces_its_label) {
  const auto music = dir_.path() / "My Music";
  std::filesystem::create_directories(music);
  auto first = library().add_folder(music, std::string("Main"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->path, std::filesystem::canonical(music).string());
  EXPECT_EQ(first->label, std::optional<std::string>("Main"));
  auto again = library().add_folder(music);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->label.has_value());
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(again->created_at, first->created_at);

  auto missing = library().add_folder(dir_.path() / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("I/O error at ", 0), 0u) << missing.error().message;
  EXPECT_EQ(library().list_folders()->size(), 1u);

  auto unknown = library().folder_by_id(999);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(sqlite::is_no_rows(unknown.error()));
  EXPECT_EQ(*library().folder_path_for_id(999), std::nullopt);
}

TEST_F(CatalogueReads, enabled_flags_follow_the_disk_with_exact_paths) {
  const auto present = dir_.path() / "Present";
  std::filesystem::create_directories(present);
  const std::int64_t gone = add_folder_row((dir_.path() / "Gone").string());
  const std::int64_t volume = add_folder_row("/media/alice/NotMounted/Music");
  const std::int64_t cased = add_folder_row((dir_.path() / "present").string());
  const std::int64_t back = add_folder_row(present.string());
  exec_insert("UPDATE folders SET enabled = 0 WHERE id = " + std::to_string(back));
  EventRecorder events;
  EXPECT_EQ(*library().disable_folders_with_missing_paths(), 3u);
  EXPECT_EQ(*library().enable_folders_with_present_paths(), 1u);
  EXPECT_EQ(library().folder_by_id(gone)->enabled, false);
  // No path prefix marks a volume here: only the mount table tells a network share apart.
  EXPECT_EQ(library().folder_by_id(volume)->enabled, false);
  // Paths differ by letter case only: two folders, and only the one on disk counts as present.
  EXPECT_EQ(library().folder_by_id(cased)->enabled, false);
  EXPECT_EQ(library().folder_by_id(back)->enabled, true);
  EXPECT_EQ(events.count("disabled local-core folder — path missing at startup"), 3u);
  EXPECT_EQ(events.count("re-enabled local-core folder — path available again"), 1u);
}

TEST_F(CatalogueReads, pages_runs_album_ids_and_search) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t other = add_folder_row("/n");
  const std::int64_t artist = exec_insert("INSERT INTO artists(name, sort_name) VALUES ('Band', 'band')");
  const std::int64_t album = exec_insert(
      "INSERT INTO albums(title, sort_title, created_at, updated_at, album_artist_id, artwork_id) VALUES ('Blue', 'blue', 'x', 'x', " +
      std::to_string(artist) + ", NULL)");
  for (int i = 0; i < 12; ++i) {
    const std::int64_t file = add_file_row(i < 6 ? folder : other, "/m/" + std::to_string(i));
    exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status) VALUES (" +
                std::to_string(file) + ", 'Song " + std::to_string(i) + "', 's', " +
                std::to_string(album) + ", '" + (i < 3 ? "missing" : "present") + "')");
  }
  EXPECT_EQ(library().list_files(5, 10)->size(), 2u);
  auto albums = library().list_albums(10, 0);
  ASSERT_TRUE(albums.ok()) << albums.error().message;
  ASSERT_EQ(albums->size(), 1u);
  EXPECT_EQ((*albums)[0].album_artist_name, std::optional<std::string>("Band"));
  EXPECT_FALSE((*albums)[0].artwork_url.has_value());

  EXPECT_EQ(*library().album_ids_for_folder_ids({folder, other}), std::vector<std::int64_t>{album});
  EXPECT_TRUE(library().album_ids_for_folder_ids({})->empty());

  EXPECT_FALSE(library().latest_scan_run(std::nullopt)->has_value());
  exec_insert("INSERT INTO scan_runs(folder_id, started_at, finished_at, status) VALUES (" +
              std::to_string(folder) + ", 'a', 'b', 'complete')");
  exec_insert("INSERT INTO scan_runs(folder_id, started_at, status) VALUES (" +
              std::to_string(folder) + ", 'c', 'running')");
  auto latest_finished = library().latest_scan_run_for_folder(folder);
  ASSERT_TRUE(latest_finished.ok()) << latest_finished.error().message;
  ASSERT_TRUE(latest_finished->has_value());
  EXPECT_EQ((*latest_finished)->started_at, "a");
  EXPECT_EQ((*library().latest_scan_run(std::nullopt))->started_at, "c");
  EXPECT_FALSE(library().latest_scan_run(999)->has_value());

  auto found = library().search("song", 500);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->tracks.size(), 12u);
  EXPECT_EQ(found->albums.size(), 0u);
  auto ranked = library().ranked_search("song", 10, false);
  EXPECT_EQ(ranked->tracks.size(), 7u);
  EXPECT_TRUE(library().search("   ", 10)->tracks.empty());
  EXPECT_FALSE(library().search("\"unbalanced", 10).ok());
}

TEST_F(CatalogueReads, an_album_with_artwork_gets_its_artwork_url) {
  exec_insert(
      "INSERT INTO artwork(id, source, mime_type, file_path, hash) "
      "VALUES (17, 'embedded', 'image/jpeg', '/a/17.jpg', 'h17')");
  exec_insert(
      "INSERT INTO albums(title, sort_title, created_at, updated_at, artwork_id) VALUES ('T', 't', 'x', 'x', 17)");
  auto albums = library().list_albums(10, 0);
  ASSERT_TRUE(albums.ok()) << albums.error().message;
  EXPECT_EQ((*albums)[0].artwork_url, std::optional<std::string>("/artwork/17"));
}

TEST_F(CatalogueReads, pending_read_tags_queries_and_stranded_recovery) {
  const std::int64_t folder = add_folder_row("/m");
  const std::int64_t a = add_file_row(folder, "/m/a");
  const std::int64_t b = add_file_row(folder, "/m/b");
  add_job("read_tags", folder, a, "/m/a");
  add_job("read_tags", folder, a, "/m/a", 0, 3, "running");
  add_job("read_tags", folder, b, "/m/b", 0, 3, "running");
  add_job("read_tags", folder, std::nullopt, "/m/c");
  add_job("hash_file", std::nullopt, std::nullopt, "/m/h");
  EXPECT_EQ(*library().pending_read_tags_file_count_for_folder_ids({}), 0);
  EXPECT_EQ(*library().pending_read_tags_file_count_for_folder_ids({folder}), 2);
  EXPECT_EQ(*library().pending_read_tags_folder_ids(), std::vector<std::int64_t>{folder});

  const std::int64_t other = add_folder_row("/s");
  for (int i = 0; i < 5; ++i) add_file_row(other, "/s/" + std::to_string(i));
  const std::int64_t staged = add_file_row(other, "/s/staged");
  exec_insert("INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (" +
              std::to_string(staged) + ", " + std::to_string(other) + ", '{}')");
  add_file_row(other, "/s/missing", "missing");
  EXPECT_EQ(*library().enqueue_stranded_read_tags_recovery(other), 5u);
  EXPECT_EQ(*library().enqueue_stranded_read_tags_recovery(other), 0u);
}

}  // namespace
}  // namespace corvane::local
