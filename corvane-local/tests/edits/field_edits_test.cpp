#include "corvane-local/edits/field_edits.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"

namespace corvane::local::field_edits {
namespace {

// The columns a track edit may touch, read back as text so one comparison covers them all.
struct StoredTrack {
  std::string title, sort_title, track_number, disc_number, year, lyrics, lyrics_source, user_edited;
  bool operator==(const StoredTrack&) const = default;
};

std::ostream& operator<<(std::ostream& out, const StoredTrack& t) {
  return out << t.title << '|' << t.sort_title << '|' << t.track_number << '|' << t.disc_number << '|' << t.year << '|'
             << t.lyrics << '|' << t.lyrics_source << '|' << t.user_edited;
}

class TrackFieldEditsTest : public testing::EngineTest {
 protected:
  std::int64_t add_track() {
    if (!folder_) folder_ = add_folder_row("/m");
    const std::string path = "/m/" + std::to_string(++tracks_added_) + ".flac";
    return exec_insert(
        "INSERT INTO tracks(file_id, title, sort_title, track_number, disc_number, year, lyrics, lyrics_source, status) "
        "VALUES (" + std::to_string(add_file_row(*folder_, path)) +
        ", 'Old', 'old', 1, 1, 1990, 'la', 'file', 'present')");
  }
  StoredTrack stored(std::int64_t id) {
    DbConnectionGuard db = library().connection();
    auto statement = db->prepare(
        "SELECT title, sort_title, CAST(track_number AS TEXT), CAST(disc_number AS TEXT), CAST(year AS TEXT), lyrics, "
        "lyrics_source, CAST(user_edited AS TEXT) FROM tracks WHERE id = ?1");
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->bind_all(id).ok());
    EXPECT_TRUE(*statement->step());
    StoredTrack t;
    for (auto [column, field] : {std::pair{0, &t.title}, {1, &t.sort_title}, {2, &t.track_number}, {3, &t.disc_number},
                                 {4, &t.year}, {5, &t.lyrics}, {6, &t.lyrics_source}, {7, &t.user_edited}}) {
      *field = statement->get<std::string>(column);
    }
    return t;
  }

 private:
  std::optional<std::int64_t> folder_;
  int tracks_added_ = 0;
};

// Each field lands in its own column, alone and together, whatever else is given with it.
TEST_F(TrackFieldEditsTest, every_given_field_lands_in_its_own_column) {
  struct Case {
    const char* name;
    TrackFieldEdits edits;
    StoredTrack expected;
  };
  const Case cases[] = {
      {"title", {.title = "Ünder Ice"}, {"Ünder Ice", "ünder ice", "1", "1", "1990", "la", "file", "1"}},
      {"track number", {.track_number = 7}, {"Old", "old", "7", "1", "1990", "la", "file", "1"}},
      {"disc number", {.disc_number = 2}, {"Old", "old", "1", "2", "1990", "la", "file", "1"}},
      {"year", {.year = 2004}, {"Old", "old", "1", "1", "2004", "la", "file", "1"}},
      {"lyrics", {.lyrics = "words"}, {"Old", "old", "1", "1", "1990", "words", "file", "1"}},
      {"lyrics source", {.lyrics_source = "user"}, {"Old", "old", "1", "1", "1990", "la", "user", "1"}},
      {"all of them",
       {.title = "New", .track_number = 3, .disc_number = 4, .year = 2011, .lyrics = "lines", .lyrics_source = "user"},
       {"New", "new", "3", "4", "2011", "lines", "user", "1"}},
      {"numbers after a title", {.title = "T", .disc_number = 9, .year = 1977}, {"T", "t", "1", "9", "1977", "la", "file", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t track = add_track();
    ASSERT_NE(stored(track).user_edited, "1");
    {
      DbConnectionGuard db = library().connection();
      auto changed = update_track_fields(*db, track, c.edits);
      ASSERT_TRUE(changed.ok()) << changed.error().message;
      EXPECT_EQ(*changed, 1);
    }
    EXPECT_EQ(stored(track), c.expected);
  }
}

TEST_F(TrackFieldEditsTest, an_unknown_track_changes_no_row) {
  DbConnectionGuard db = library().connection();
  auto changed = update_track_fields(*db, 4242, {.year = 2000});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 0);
}

}  // namespace
}  // namespace corvane::local::field_edits
