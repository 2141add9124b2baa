#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/file_catalog.hpp"

namespace corvane::local::scanner {
namespace {

class FileCatalog : public testing::EngineTest {
 protected:
  std::int64_t add_file(std::int64_t folder, const std::string& path, const std::string& extension,
                        const std::string& status = "present") {
    auto db = library().connection();
    auto ran = db->execute(
        "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, "
        "extension, size_bytes, modified_at, status) VALUES (?1, ?2, ?2, 'r', 'f', ?3, 1, 'x', ?4)",
        folder, path, extension, status);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }
  std::int64_t add_album(const std::string& title, const std::string& status) {
    return exec_insert(
        "INSERT INTO albums(title, sort_title, status, created_at, updated_at) VALUES ('" + title +
        "', '" + title + "', '" + status + "', 'x', 'x')");
  }
  void add_track(std::int64_t file_id, std::optional<std::int64_t> album_id,
                 const std::string& status = "present", const char* container = "flac") {
    auto db = library().connection();
    auto ran = db->execute(
        "INSERT INTO tracks(file_id, title, sort_title, album_id, status, container, codec) "
        "VALUES (?1, 't', 't', ?2, ?3, ?4, ?4)",
        file_id, album_id, status, container);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
  }
};

TEST_F(FileCatalog, existing_file_lookup_prefers_the_path_key_and_keeps_case) {
  const auto folder = add_folder_row("/m");
  const auto by_path = add_file(folder, "/m/A.flac", "flac");
  const auto keyed = exec_insert(
      "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
      "size_bytes, modified_at, status) VALUES (" + std::to_string(folder) +
      ", '/m/other.flac', '/m/B.flac', 'r', 'f', 'flac', 7, 't1', 'missing')");
  auto db = library().connection();

  auto found = find_existing_file(*db, "/m/B.flac", "/m/A.flac");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->id, keyed);
  EXPECT_EQ((*found)->size_bytes, 7);
  EXPECT_EQ((*found)->modified_at, "t1");
  EXPECT_EQ((*found)->status, "missing");

  auto by_absolute = find_existing_file(*db, "/m/none", "/m/A.flac");
  ASSERT_TRUE(by_absolute.ok() && by_absolute->has_value());
  EXPECT_EQ((*by_absolute)->id, by_path);

  auto other_case = find_existing_file(*db, "/m/a.flac", "/m/a.flac");
  ASSERT_TRUE(other_case.ok());
  EXPECT_FALSE(other_case->has_value());
}

TEST_F(FileCatalog, per_file_tests_read_the_catalogue_state) {
  const auto folder = add_folder_row("/m");
  const auto present_album = add_album("Present", "present");
  const auto missing_album = add_album("Gone", "missing");
  const auto staged = add_file(folder, "/m/staged.flac", "flac");
  exec_insert("INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (" +
              std::to_string(staged) + ", " + std::to_string(folder) + ", '{}')");
  const auto no_track = add_file(folder, "/m/no_track.flac", "flac");
  const auto no_album = add_file(folder, "/m/no_album.flac", "flac");
  add_track(no_album, std::nullopt);
  const auto on_missing_album = add_file(folder, "/m/on_missing.flac", "flac");
  add_track(on_missing_album, missing_album);
  const auto member = add_file(folder, "/m/member.mp3", "mp3");
  add_track(member, present_album);

  auto db = library().connection();
  struct Case {
    std::int64_t file;
    bool lacks_membership;
  };
  for (const Case& c : {Case{staged, false}, Case{no_track, true}, Case{no_album, true},
                        Case{on_missing_album, true}, Case{member, false}}) {
    auto lacks = file_lacks_catalog_membership(*db, c.file);
    ASSERT_TRUE(lacks.ok());
    EXPECT_EQ(*lacks, c.lacks_membership) << c.file;
  }

  // A present FLAC track without duration needs its tags again, whatever the case of the
  // extension; other formats do not.
  EXPECT_TRUE(*file_needs_metadata_heal(*db, no_album, "FLAC"));
  EXPECT_FALSE(*file_needs_metadata_heal(*db, member, "mp3"));
  EXPECT_FALSE(*file_needs_metadata_heal(*db, no_track, "flac"));

  EXPECT_TRUE(*file_needs_artwork_extract(*db, member));
  EXPECT_FALSE(*file_needs_artwork_extract(*db, no_album));
  EXPECT_FALSE(*file_needs_artwork_extract(*db, no_track));
  EXPECT_FALSE(file_needs_artwork_extract(*db, 999999).ok());
}

TEST_F(FileCatalog, relink_update_moves_the_row_and_revives_its_tracks) {
  const auto folder = add_folder_row("/m");
  const auto other_folder = add_folder_row("/n");
  const auto file = add_file(folder, "/m/old.flac", "flac", "missing");
  add_track(file, std::nullopt, "missing");
  {
    auto db = library().connection();
    auto done = apply_relink_update(
        *db, {file, other_folder, "/n/Sub/New Name.flac/", "Sub/New Name.flac", "New Name.flac",
              "flac", 42, "2024-01-02T03:04:05+00:00", "2024-05-06T07:08:09+00:00"});
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  const std::string id = std::to_string(file);
  EXPECT_EQ(scalar("SELECT folder_id || '|' || absolute_path || '|' || path_key || '|' || "
                   "relative_path || '|' || size_bytes || '|' || status || '|' || "
                   "last_scanned_at || '|' || COALESCE(error_message, 'null') "
                   "FROM files WHERE id = " + id),
            std::to_string(other_folder) +
                "|/n/Sub/New Name.flac/|/n/Sub/New Name.flac|Sub/New Name.flac|42|present|"
                "2024-05-06T07:08:09+00:00|null");
  EXPECT_EQ(scalar("SELECT status FROM tracks WHERE file_id = " + id), "present");
}

TEST_F(FileCatalog, aiff_backfill_rewrites_old_extensions_once) {
  const auto folder = add_folder_row("/m");
  const auto aif = add_file(folder, "/m/a.aif", "aif");
  const auto aifc = add_file(folder, "/m/b.aifc", " AIFC ");
  const auto flac = add_file(folder, "/m/c.flac", "flac");
  add_track(aif, std::nullopt, "present", "aif");
  add_track(aifc, std::nullopt, "present", "AIFC");
  add_track(flac, std::nullopt, "present", "flac");
  {
    auto db = library().connection();
    auto changed = format::backfill_aiff_extensions(*db);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(*changed, 2);
    auto again = format::backfill_aiff_extensions(*db);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
  }
  EXPECT_EQ(scalar("SELECT group_concat(extension, ',') FROM "
                   "(SELECT extension FROM files ORDER BY id)"),
            "aiff,aiff,flac");
  EXPECT_EQ(scalar("SELECT group_concat(container || '/' || codec, ',') FROM "
                   "(SELECT container, codec FROM tracks ORDER BY id)"),
            "aiff/aiff,aiff/aiff,flac/flac");
}

TEST_F(FileCatalog, skeleton_entries_are_files_without_a_named_track) {
  const auto folder = add_folder_row("/m");
  const auto staged_without_track = add_file(folder, "/m/staged.flac", "flac");
  exec_insert("INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (" +
              std::to_string(staged_without_track) + ", " + std::to_string(folder) + ", '{}')");
  const auto no_track = add_file(folder, "/m/bare.flac", "flac");
  const auto untitled = add_file(folder, "/m/untitled.flac", "flac");
  exec_insert("INSERT INTO tracks(file_id, title, sort_title) VALUES (" + std::to_string(untitled) +
              ", '', '')");
  const auto untitled_with_artist = add_file(folder, "/m/untitled_artist.flac", "flac");
  const auto track = exec_insert("INSERT INTO tracks(file_id, title, sort_title) VALUES (" +
                                 std::to_string(untitled_with_artist) + ", '', '')");
  const auto artist = exec_insert(
      "INSERT INTO artists(name, sort_name, created_at, updated_at) "
      "VALUES ('Band', 'Band', 'x', 'x')");
  exec_insert("INSERT INTO track_artists(track_id, artist_id) VALUES (" + std::to_string(track) +
              ", " + std::to_string(artist) + ")");
  const auto titled = add_file(folder, "/m/titled.flac", "flac");
  add_track(titled, std::nullopt);

  auto db = library().connection();
  for (const auto& [file, skeleton] :
       std::vector<std::pair<std::int64_t, bool>>{{staged_without_track, false},
                                                  {no_track, true},
                                                  {untitled, true},
                                                  {untitled_with_artist, false},
                                                  {titled, false}}) {
    auto answer = file_is_skeleton_entry(*db, file);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, skeleton) << file;
  }
}

TEST_F(FileCatalog, present_path_keys_fall_back_to_the_absolute_path) {
  const auto folder = add_folder_row("/m");
  const auto other = add_folder_row("/n");
  add_file(folder, "/m/Keyed.flac", "flac");
  exec_insert("INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, "
              "extension, size_bytes, modified_at) VALUES (" + std::to_string(folder) +
              ", '/m/empty_key.flac', '', 'r', 'f', 'flac', 1, 'x')");
  exec_insert("INSERT INTO files(folder_id, absolute_path, relative_path, file_name, "
              "extension, size_bytes, modified_at) VALUES (" + std::to_string(folder) +
              ", '/m/null_key.flac', 'r', 'f', 'flac', 1, 'x')");
  add_file(folder, "/m/missing.flac", "flac", "missing");
  add_file(folder, "/m/error.flac", "flac", "error");
  add_file(other, "/n/elsewhere.flac", "flac");

  auto keys = load_present_path_keys_for_folder(library(), folder);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*keys, (std::unordered_set<std::string>{"/m/Keyed.flac", "/m/empty_key.flac",
                                                    "/m/null_key.flac"}));
}

TEST_F(FileCatalog, a_file_never_has_two_read_tags_jobs_waiting_and_forcing_replaces_them) {
  const auto folder = add_folder_row("/m");
  const auto file = add_file(folder, "/m/a.flac", "flac");
  add_job("read_tags", folder, file, "/m/a.flac", 2, 3, "failed");
  auto db = library().connection();
  ASSERT_TRUE(enqueue_read_tags(*db, folder, file, "/m/a.flac").ok());
  ASSERT_TRUE(enqueue_read_tags(*db, folder, file, "/m/a.flac").ok());
  const auto count = [&](const char* status) {
    return *db->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM scan_jobs WHERE file_id = ?1 AND job_type = 'read_tags' "
        "AND status = ?2",
        file, status);
  };
  EXPECT_EQ(count("pending"), 1);
  EXPECT_EQ(count("failed"), 1);
  ASSERT_TRUE(enqueue_read_tags_force(*db, folder, file, "/m/a.flac").ok());
  EXPECT_EQ(count("pending"), 1);
  EXPECT_EQ(count("failed"), 0);
}

TEST_F(FileCatalog, one_open_artwork_job_serves_a_whole_album) {
  const auto folder = add_folder_row("/m");
  const auto album = add_album("Album", "present");
  const auto first = add_file(folder, "/m/1.flac", "flac");
  const auto second = add_file(folder, "/m/2.flac", "flac");
  const auto loose = add_file(folder, "/m/loose.flac", "flac");
  add_track(first, album);
  add_track(second, album);
  add_track(loose, std::nullopt);
  auto db = library().connection();
  const auto artwork_jobs = [&] {
    return *db->query_one<std::int64_t>(
        "SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork'");
  };
  ASSERT_TRUE(enqueue_extract_artwork(*db, folder, first, "/m/1.flac", "t").ok());
  ASSERT_TRUE(enqueue_extract_artwork(*db, folder, second, "/m/2.flac", "t").ok());
  EXPECT_EQ(artwork_jobs(), 1);
  ASSERT_TRUE(enqueue_extract_artwork(*db, folder, loose, "/m/loose.flac", "t").ok());
  ASSERT_TRUE(enqueue_extract_artwork(*db, folder, loose, "/m/loose.flac", "t").ok());
  EXPECT_EQ(artwork_jobs(), 2);  // without an album there is nothing to share, and one waits per file
  ASSERT_TRUE(
      db->execute("UPDATE scan_jobs SET status = 'complete' WHERE file_id = ?1", first).ok());
  ASSERT_TRUE(enqueue_extract_artwork(*db, folder, second, "/m/2.flac", "t").ok());
  EXPECT_EQ(artwork_jobs(), 3);
}

// The walk reads all of a current file's tests in one statement: each answer there must be the
// answer of the test read on its own.
TEST_F(FileCatalog, the_one_read_checks_answer_as_the_separate_tests) {
  const auto folder = add_folder_row("/m");
  const auto present_album = add_album("Present", "present");
  const auto missing_album = add_album("Gone", "missing");
  const auto staged = add_file(folder, "/m/staged.flac", "flac");
  exec_insert("INSERT INTO staged_tags(file_id, folder_id, tags_json) VALUES (" +
              std::to_string(staged) + ", " + std::to_string(folder) + ", '{}')");
  const auto no_track = add_file(folder, "/m/no_track.flac", "flac");
  const auto untitled = add_file(folder, "/m/untitled.flac", "flac");
  exec_insert("INSERT INTO tracks(file_id, title, sort_title, status) VALUES (" +
              std::to_string(untitled) + ", '', '', 'present')");
  const auto no_album = add_file(folder, "/m/no_album.FLAC", "FLAC");
  add_track(no_album, std::nullopt);
  const auto on_missing_album = add_file(folder, "/m/on_missing.flac", "flac");
  add_track(on_missing_album, missing_album);
  const auto member = add_file(folder, "/m/member.mp3", "mp3");
  add_track(member, present_album, "present", "mp3");
  const auto album_mate = add_file(folder, "/m/mate.mp3", "mp3");
  add_track(album_mate, present_album, "present", "mp3");
  const auto loose = add_file(folder, "/m/loose.mp3", "mp3");
  add_track(loose, std::nullopt, "present", "mp3");
  const auto ledgered = add_file(folder, "/m/ledgered.mp3", "mp3");
  add_track(ledgered, present_album, "present", "mp3");
  exec_insert("INSERT INTO scan_skips(file_path, reason_code, category, first_seen_at, last_seen_at) "
              "VALUES ('/m/ledgered.mp3', 'walk_apply', 'unreadable', 'x', 'x'), "
              "('/m/member.mp3', 'tag_parse_parked', 'tag_error', 'x', 'x')");
  exec_insert("INSERT INTO scan_skips(file_path, reason_code, category, first_seen_at, last_seen_at, "
              "resolved_at) VALUES ('/m/mate.mp3', 'walk_apply', 'unreadable', 'x', 'x', 'y')");

  struct Case {
    std::int64_t file;
    const char* path;
    const char* extension;
    bool unresolved_skip;
    bool on_the_album_given_a_job;
  };
  const Case cases[] = {{staged, "/m/staged.flac", "flac", false, false},
                        {no_track, "/m/no_track.flac", "flac", false, false},
                        {untitled, "/m/untitled.flac", "flac", false, false},
                        {no_album, "/m/no_album.FLAC", "FLAC", false, false},
                        {on_missing_album, "/m/on_missing.flac", "flac", false, false},
                        {loose, "/m/loose.mp3", "mp3", false, false},
                        {member, "/m/member.mp3", "mp3", false, true},
                        {album_mate, "/m/mate.mp3", "mp3", false, true},
                        {ledgered, "/m/ledgered.mp3", "mp3", true, true}};
  auto db = library().connection();
  std::set<UnchangedFileFollowUp> seen;
  const auto check_all = [&](bool album_job_open) {
    for (const Case& c : cases) {
      // The first test that holds, asked one by one in the walk's order.
      auto expected = UnchangedFileFollowUp::None;
      if (c.unresolved_skip) {
        expected = UnchangedFileFollowUp::UnresolvedSkip;
      } else if (*file_is_skeleton_entry(*db, c.file)) {
        expected = UnchangedFileFollowUp::SkeletonEntry;
      } else if (*file_needs_artwork_extract(*db, c.file)) {
        expected = album_job_open && c.on_the_album_given_a_job ? UnchangedFileFollowUp::NeedsArtworkJobOpen
                                                                : UnchangedFileFollowUp::NeedsArtwork;
      } else if (*file_needs_metadata_heal(*db, c.file, c.extension)) {
        expected = UnchangedFileFollowUp::NeedsMetadataHeal;
      } else if (*file_lacks_catalog_membership(*db, c.file)) {
        expected = UnchangedFileFollowUp::LacksCatalogMembership;
      }
      auto follow_up = unchanged_file_follow_up(*db, c.file, c.path, c.extension);
      ASSERT_TRUE(follow_up.ok()) << follow_up.error().message;
      EXPECT_EQ(*follow_up, expected) << c.path;
      seen.insert(*follow_up);
    }
  };
  check_all(false);
  ASSERT_TRUE(insert_extract_artwork_job(*db, folder, album_mate, "/m/mate.mp3", "t").ok());
  check_all(true);
  // Between them the cases reach every answer.
  EXPECT_EQ(seen.size(), 7u);
}

}  // namespace
}  // namespace corvane::local::scanner
