#include <gtest/gtest.h>

#include "common/blake3.hpp"
#include "common/hash.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/content_relink.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local {
namespace {

namespace relink = scanner::content_relink;

class MovedFileRelinkTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    scanner::clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    std::filesystem::create_directories(root_);
    folder_ = add_folder_row(root_.string());
  }

  std::int64_t add_row(const std::string& name, std::int64_t size, const std::string& status,
                       const std::string& mtime = "2025-01-01T00:00:00+00:00",
                       std::optional<std::string> hash = std::nullopt) {
    const std::string path = (root_ / name).string();
    DbConnectionGuard db = library().connection();
    auto ran = db->execute(
        "INSERT INTO files(folder_id, absolute_path, path_key, relative_path, file_name, extension, "
        "size_bytes, modified_at, status, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, 'flac', ?6, ?7, "
        "?8, ?9)",
        folder_, path, paths::canonical_path_key(path), name,
        std::filesystem::path(name).filename().string(), size, mtime, status, hash);
    EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
    return db->last_insert_rowid();
  }

  relink::NewFileRecord new_file(const std::string& name, std::int64_t size,
                                 const std::string& mtime = "2025-01-01T00:00:00+00:00") {
    relink::NewFileRecord file;
    file.absolute_path = (root_ / name).string();
    file.relative_path = name;
    file.file_name = std::filesystem::path(name).filename().string();
    file.extension = "flac";
    file.size_bytes = size;
    file.modified_at = mtime;
    file.scan_time = "2025-06-01T00:00:00+00:00";
    return file;
  }

  std::string path_of(std::int64_t id) {
    return scalar("SELECT absolute_path FROM files WHERE id = " + std::to_string(id));
  }

  static std::string digest_of(const std::string& content) {
    blake3::Hasher hasher;
    hasher.update(content);
    const auto d = hasher.finalize();
    return hash::to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
  }

  std::filesystem::path root_;
  std::int64_t folder_ = 0;
};

TEST_F(MovedFileRelinkTest, RenameWithUniqueSizeAndMtimeKeepsTheOldRow) {
  const auto old_id = add_row("Old Name.flac", 1000, "missing");
  const auto renamed = new_file("New Name.flac", 1000);
  DbConnectionGuard db = library().connection();
  auto moved = relink::relink_unique_size_mtime(*db, library().scan_session(), folder_, renamed);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(*moved, old_id);
  EXPECT_EQ(relink::relinked_this_scan(library().scan_session()), 1u);
  EXPECT_EQ(path_of(old_id), renamed.absolute_path);
}

TEST_F(MovedFileRelinkTest, TwoOldRowsWithTheSameSizeAndMtimeAreNotGuessed) {
  add_row("a.flac", 1000, "missing");
  add_row("b.flac", 1000, "missing");
  DbConnectionGuard db = library().connection();
  auto moved = relink::relink_unique_size_mtime(*db, library().scan_session(), folder_, new_file("c.flac", 1000));
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(relink::relinked_this_scan(library().scan_session()), 0u);
}

TEST_F(MovedFileRelinkTest, PresentRowCountsAsRelocatedOnlyWhenItsPathIsGone) {
  write_file("still-here.flac", "x");
  relink::RelinkCandidate candidate;
  candidate.status = "present";
  candidate.absolute_path = (root_ / "still-here.flac").string();
  EXPECT_FALSE(relink::candidate_looks_relocated(candidate));
  candidate.absolute_path = (root_ / "gone.flac").string();
  EXPECT_TRUE(relink::candidate_looks_relocated(candidate));
  candidate.status = "missing";
  candidate.absolute_path = (root_ / "still-here.flac").string();
  EXPECT_TRUE(relink::candidate_looks_relocated(candidate));
}

TEST_F(MovedFileRelinkTest, SamePathKeyIsNeverACandidate) {
  // Another spelling of the new file's path (as old rows may store it): same path key.
  const auto file = new_file("song.flac", 1000);
  const auto old_id = add_row("other-spelling.flac", 1000, "missing");
  DbConnectionGuard db = library().connection();
  ASSERT_TRUE(db->execute("UPDATE files SET path_key = ?1 WHERE id = ?2",
                          paths::canonical_path_key(file.absolute_path), old_id)
                  .ok());
  auto moved = relink::relink_unique_size_mtime(*db, library().scan_session(), folder_, file);
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);
}

TEST_F(MovedFileRelinkTest, AmbiguousNameMatchesRecordASkipOnTheNewPath) {
  add_row("x/Song.flac", 1000, "missing");
  add_row("y/song.FLAC", 1000, "missing");
  const auto file = new_file("z/SONG.flac", 1000, "2026-01-01T00:00:00+00:00");
  DbConnectionGuard db = library().connection();
  auto moved = relink::relink_by_content_identity(*db, library().scan_session(), folder_, file);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_FALSE(*moved);
  EXPECT_EQ(scalar("SELECT reason_code || '|' || reason_detail FROM scan_skips WHERE file_path = '" +
                   file.absolute_path + "'"),
            "moved_ambiguous|moved? multiple matches (2) — not guessing");
}

TEST_F(MovedFileRelinkTest, BackfillDecidesByNameAndDigest) {
  struct Case {
    std::string name;
    std::optional<std::string> missing_hash;
    std::optional<std::string> present_hash;
    std::string content;  // of the present file on disk
    bool merged;
  };
  const std::string content = "the same audio bytes";
  const std::vector<Case> cases = {
      {"no hash on the missing row: name decides", std::nullopt, std::nullopt, content, true},
      {"stored hashes differ", "aa", "bb", content, false},
      {"stored hashes equal", "aa", "aa", content, true},
      {"digest of the present file matches", digest_of(content), std::nullopt, content, true},
      {"digest of the present file differs", digest_of(content), std::nullopt, "other bytes!", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(++n);
    const std::int64_t size = 100 + n;
    const auto missing = add_row(dir + "/old/Track.flac", size, "missing", "m", c.missing_hash);
    write_file(dir + "/new/track.flac", c.content);
    const auto present = add_row(dir + "/new/track.flac", size, "present", "p", c.present_hash);
    auto merged = relink::relink_orphaned_identities(library(), folder_);
    ASSERT_TRUE(merged.ok()) << merged.error().message;
    EXPECT_EQ(*merged, c.merged ? 1u : 0u);
    if (c.merged) {
      EXPECT_EQ(path_of(missing), (root_ / (dir + "/new/track.flac")).string());
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE id = " + std::to_string(present)), 0);
    } else {
      // Leave no missing row behind for the next case.
      exec_insert("DELETE FROM files WHERE id = " + std::to_string(missing));
    }
  }
}

TEST_F(MovedFileRelinkTest, BackfillMergeResolvesTheOldPathsSkipsAndCounts) {
  const auto missing = add_row("old/a.flac", 10, "missing");
  add_row("new/a.flac", 10, "present");
  const std::string old_path = (root_ / "old/a.flac").string();
  exec_insert("INSERT INTO scan_skips(file_path, reason_code, category, first_seen_at, last_seen_at) "
              "VALUES ('" + old_path + "', 'not_found', 'unreadable', 't', 't')");
  auto merged = relink::relink_orphaned_identities_all_folders(library());
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 1u);
  EXPECT_EQ(relink::relinked_this_scan(library().scan_session()), 1u);
  EXPECT_EQ(scalar("SELECT status FROM files WHERE id = " + std::to_string(missing)), "present");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
}

TEST_F(MovedFileRelinkTest, SpentDigestBudgetFallsBackToTheName) {
  library().scan_session().hash_bytes.store(256ull * 1024 * 1024);
  const auto missing = add_row("old/a.flac", 12, "missing", "m", std::string(64, 'f'));
  write_file("new/a.flac", "not matching");
  add_row("new/a.flac", 12, "present");
  auto merged = relink::relink_orphaned_identities(library(), folder_);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, 1u);
  EXPECT_EQ(library().scan_session().hash_files.load(), 0u);
  EXPECT_EQ(path_of(missing), (root_ / "new/a.flac").string());
}

}  // namespace
}  // namespace corvane::local
