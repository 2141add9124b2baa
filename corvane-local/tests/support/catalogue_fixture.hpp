#pragma once
// A catalogue built row by row for the identity repairs: artists, albums, files and tracks
// written with plain inserts, and small readers for what the repairs leave behind.

#include <optional>
#include <string>

#include "support/engine_fixture.hpp"

namespace corvane::local::testing {

struct TrackFields {
  std::optional<std::int64_t> disc{};
  std::optional<std::int64_t> number{};
  bool is_dsd = false;
  std::string status = "present";
  std::string title = "Song";
  bool user_edited = false;
  std::optional<std::int64_t> duration_ms{};
};

class CatalogueTest : public EngineTest {
 protected:
  void run(const std::string& sql_text) { exec_insert(sql_text); }

  std::int64_t folder() {
    if (!folder_) folder_ = add_folder_row("/music");
    return *folder_;
  }

  std::int64_t artist(const std::string& name) {
    DbConnectionGuard db = library().connection();
    auto ran = db->execute("INSERT INTO artists(name, sort_name) VALUES (?1, ?1)", name);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  std::int64_t album(const std::string& title, std::optional<std::int64_t> artist_id = std::nullopt) {
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "INSERT INTO albums(title, sort_title, album_artist_id, created_at, updated_at) "
        "VALUES (?1, ?1, ?2, 'x', 'x')",
        title, artist_id);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    const std::int64_t id = db->last_insert_rowid();
    if (artist_id) {
      auto linked = db->execute(
          "INSERT INTO album_artists(album_id, artist_id, role) VALUES (?1, ?2, 'primary')", id,
          *artist_id);
      EXPECT_TRUE(linked.ok());
    }
    return id;
  }

  std::int64_t artwork(const std::string& source) {
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "INSERT INTO artwork(source, mime_type, file_path, hash) VALUES (?1, 'image/jpeg', 'c.jpg', "
        "?2)",
        source, "hash" + std::to_string(++artwork_serial_));
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  std::int64_t track(std::optional<std::int64_t> album_id, const TrackFields& fields = {},
                     std::optional<std::string> path = std::nullopt) {
    const std::string file_path =
        path.value_or("/music/album/" + std::to_string(++file_serial_) + ".flac");
    const std::int64_t file_id = add_file_row(folder(), file_path, fields.status);
    return track_for_file(file_id, album_id, fields);
  }

  std::int64_t track_for_file(std::int64_t file_id, std::optional<std::int64_t> album_id,
                              const TrackFields& fields = {}) {
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "INSERT INTO tracks(file_id, title, sort_title, album_id, disc_number, track_number, is_dsd, "
        "status, user_edited, duration_ms) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        file_id, fields.title, album_id, fields.disc, fields.number, fields.is_dsd ? 1 : 0, fields.status,
        fields.user_edited ? 1 : 0, fields.duration_ms);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  void performer(std::int64_t track_id, std::int64_t artist_id) {
    run("INSERT INTO track_artists(track_id, artist_id, role) VALUES (" + std::to_string(track_id) +
        ", " + std::to_string(artist_id) + ", 'performer')");
  }

  std::int64_t count(const std::string& sql_text) { return scalar<std::int64_t>(sql_text); }

  std::optional<std::int64_t> nullable(const std::string& sql_text) {
    auto reader = library().read_connection();
    auto value = reader->query_one<std::optional<std::int64_t>>(sql_text);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().message) << " in " << sql_text;
    return value.ok() ? *value : std::nullopt;
  }

  std::optional<std::int64_t> folder_;
  int file_serial_ = 0;
  int artwork_serial_ = 0;
};

inline std::string id_text(std::int64_t id) { return std::to_string(id); }

}  // namespace corvane::local::testing
