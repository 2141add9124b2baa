#pragma once
// A small catalogue for the artwork passes: albums, their tracks' files on disk and cover
// images beside them, written by the test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/engine_fixture.hpp"
#include "support/tag_fixtures.hpp"

namespace corvane::local::testing {

class ArtworkPassTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    folder_ = add_folder_row((dir_.path() / "music").string());
  }

  std::int64_t album(const std::string& title, const std::string& columns = "",
                     const std::string& values = "") {
    DbConnectionGuard db = library().connection();
    auto ran = db->execute("INSERT INTO albums(created_at, updated_at, title, sort_title" + columns +
                               ") VALUES ('x', 'x', ?1, ?1" + values + ")",
                           title);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  // What a test track looks like; the default is present, unnumbered and on disk.
 public:
  struct TrackSpec {
    std::string status = "present";
    std::optional<int> disc;
    std::optional<int> number;
    bool on_disk = true;

    TrackSpec& with_status(std::string value) { status = std::move(value); return *this; }
    TrackSpec& on_disc(int value) { disc = value; return *this; }
    TrackSpec& numbered(int value) { number = value; return *this; }
    TrackSpec& not_on_disk() { on_disk = false; return *this; }
  };

 protected:

  // A track of `album_id` whose file is music/<relative>; returns the file's path.
  std::filesystem::path track(std::int64_t album_id, const std::string& relative,
                              const TrackSpec& spec) {
    const auto path = dir_.path() / "music" / relative;
    if (spec.on_disk) write_file(relative, "not really audio");
    const auto file = add_file_row(folder_, path.string());
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "INSERT INTO tracks(file_id, title, sort_title, album_id, status, disc_number, track_number) "
        "VALUES (?1, 't', 't', ?2, ?3, ?4, ?5)",
        file, album_id, spec.status, spec.disc, spec.number);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    last_track_ = db->last_insert_rowid();
    return path;
  }
  std::filesystem::path track(std::int64_t album_id, const std::string& relative) {
    return track(album_id, relative, TrackSpec{});
  }

  std::int64_t artwork_row(const std::string& source) {
    return exec_insert("INSERT INTO artwork(source, mime_type, file_path, hash) VALUES ('" + source +
                       "', 'image/jpeg', '/covers/x.jpg', 'hash-" + std::to_string(++artworks_) +
                       "')");
  }
  void link_artwork(std::int64_t album_id, std::int64_t artwork_id) {
    exec_insert("UPDATE albums SET artwork_id = " + std::to_string(artwork_id) +
                " WHERE id = " + std::to_string(album_id));
  }

  // A real JPEG, made once per test by ffmpeg and copied beside the music as folder.jpg.
  void folder_cover(const std::filesystem::path& audio_path) {
    const auto master = dir_.path() / "master.jpg";
    if (!std::filesystem::exists(master)) {
      const std::string command =
          "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'color=c=blue:s=64x64' -frames:v 1 '" +
          master.string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::filesystem::copy_file(master, audio_path.parent_path() / "folder.jpg",
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::string artwork_source_of(std::int64_t album_id) {
    return scalar("SELECT COALESCE((SELECT w.source FROM albums a JOIN artwork w ON "
                  "w.id = a.artwork_id WHERE a.id = " + std::to_string(album_id) + "), 'none')");
  }
  std::string cover_url_of(std::int64_t album_id) {
    return scalar("SELECT COALESCE(cover_art_url, 'NULL') FROM albums WHERE id = " +
                  std::to_string(album_id));
  }
  std::optional<std::string> meta(const std::string& key) {
    auto read = library().read_connection();
    auto value = read->query_optional<std::string>("SELECT value FROM library_meta WHERE key = ?1", key);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : std::nullopt;
  }

  std::int64_t folder_ = 0;
  std::int64_t last_track_ = 0;
  int artworks_ = 0;
};

}  // namespace corvane::local::testing
