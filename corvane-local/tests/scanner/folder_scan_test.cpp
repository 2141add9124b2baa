// Whole folder scan runs over real directory trees made by the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/engine_fixture.hpp"
#include "corvane-local/interactive.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_batch.hpp"
#include "support/tag_fixtures.hpp"
#include "fixtures/unlistable_folder.hpp"
#include "corvane-local/catalog/model.hpp"

namespace corvane::local {
namespace {

namespace fs = std::filesystem;

class FolderScan : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    scanner::clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    fs::create_directories(root_);
  }
  void TearDown() override { scanner::clear_scan_cancel(library().scan_session()); }

  // Audio files only need to exist with content: the walk never decodes them.
  fs::path put(const std::string& relative, const std::string& content = "") {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << (content.empty() ? "audio:" + relative : content);
    return path;
  }

  std::int64_t folder() {
    if (folder_id_ == 0) folder_id_ = add_folder_row(root_.string());
    return folder_id_;
  }

  model::ScanRun scan(bool force = true) {
    auto run = library().start_scan_with_relink_mode(folder(), force);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
    return run.ok() ? *run : model::ScanRun{};
  }

  std::int64_t count(const std::string& where) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE " + where);
  }
  std::int64_t read_tags_jobs() {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags'");
  }
  std::string status_of(const fs::path& path) {
    return scalar("SELECT status FROM files WHERE absolute_path = '" + path.string() + "'");
  }

  // What tag reading and materialisation would leave: a titled track on an album with a cover,
  // and no open jobs.
  void pretend_tags_were_read() {
    exec_insert(
        "INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES (1, 'folder', "
        "'image/jpeg', '/c.jpg', 'h');"
        "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) "
        "VALUES (1, 'A', 'a', 1, 'x', 'x');"
        "INSERT INTO tracks(file_id, title, sort_title, album_id, status, duration_ms) "
        "SELECT id, 'T', 't', 1, 'present', 1000 FROM files;"
        "DELETE FROM scan_jobs;");
  }

  fs::path root_;
  std::int64_t folder_id_ = 0;
};

TEST_F(FolderScan, scan_of_a_generated_tree_catalogues_exactly_its_audio_files) {
  if (testing::have_ffmpeg()) {
    ASSERT_TRUE(testing::ffmpeg_tone(root_ / "Real" / "tone.flac", "-c:a flac", {{"title", "Tone"}}));
  } else {
    put("Real/tone.flac");
  }
  put("Artist/Album/01 One.flac");
  put("Artist/Album/02 Two.MP3");
  put("Artist/Album/CD2/03 Three.wav");
  put("Artist/Album/cover.jpg");
  put("Artist/Album/notes.txt");
  put("Artist/Album/empty.flac", std::string());
  std::ofstream(root_ / "Artist" / "Album" / "empty.flac", std::ios::trunc).close();
  put("Artist/Album/disc.iso");
  put(std::string("Odd/na\xff\xfeme.flac"));
  put(".hidden/secret.flac");
  fs::create_directories(root_ / "Loop");
  fs::create_directory_symlink(root_, root_ / "Loop" / "back");

  const model::ScanRun run = scan();
  EXPECT_EQ(run.status, "complete");
  EXPECT_EQ(run.files_found, 5);
  EXPECT_EQ(run.files_added, 5);
  EXPECT_EQ(run.files_failed, 0);
  EXPECT_EQ(count("status = 'present'"), 5);
  EXPECT_EQ(count("absolute_path LIKE '%empty.flac' OR absolute_path LIKE '%.iso' OR "
                  "absolute_path LIKE '%secret.flac' OR absolute_path LIKE '%/back/%'"),
            0);
  EXPECT_EQ(read_tags_jobs(), 5);
  EXPECT_EQ(scalar("SELECT extension FROM files WHERE file_name LIKE '02%'"), "mp3");
  EXPECT_EQ(scalar("SELECT relative_path FROM files WHERE file_name LIKE '03%'"),
            "Artist/Album/CD2/03 Three.wav");
  EXPECT_EQ(scanner::walk_phase(library().scan_session()), "done");
}

TEST_F(FolderScan, folder_that_cannot_be_listed_never_stops_a_scan_nor_loses_its_files) {
  put("Good/a.flac");
  const std::optional<std::string> deep = fixtures::make_unlistable_folder_chain(root_);
  ASSERT_TRUE(deep);
  // Catalogued when the share could still be read.
  const auto earlier = add_file_row(folder(), *deep + "/old.flac");

  testing::EventRecorder events;
  const model::ScanRun run = scan();
  EXPECT_EQ(run.files_found, 1);
  EXPECT_GE(run.files_failed, 1);
  EXPECT_EQ(run.files_removed, 0);
  EXPECT_EQ(scalar("SELECT status FROM files WHERE id = " + std::to_string(earlier)), "present");
  EXPECT_EQ(count("status = 'present'"), 2);
  const auto kept = events.with_message_prefix("reconcile: walk did not finish");
  ASSERT_EQ(kept.size(), 1u) << "the reconcile does not say why it kept the row";
  EXPECT_EQ(kept[0].message, "reconcile: walk did not finish — files below entries it could not read are kept");
  EXPECT_EQ(kept[0].field("kept"), "1");
}

TEST_F(FolderScan, rescan_without_changes_reads_no_tags_and_skips_every_file) {
  for (int i = 0; i < 12; ++i) put("Album/" + std::to_string(i) + ".flac");
  ASSERT_EQ(scan().files_added, 12);
  pretend_tags_were_read();

  const model::ScanRun forced = scan();
  EXPECT_EQ(forced.files_skipped, 12);
  EXPECT_EQ(forced.files_updated + forced.files_added, 0);
  EXPECT_EQ(read_tags_jobs(), 0);

  // Once freshness is committed, an unforced scan does not walk at all.
  ASSERT_TRUE(scanner::freshness::commit_source_freshness_after_ingest(library(), folder(),
                                                                       root_.string()).ok());
  const model::ScanRun quick = scan(false);
  EXPECT_EQ(quick.status, "complete");
  EXPECT_EQ(quick.files_found, 12);
  EXPECT_EQ(quick.files_skipped, 12);
  EXPECT_EQ(quick.started_at, quick.finished_at.value_or(""));
  EXPECT_EQ(read_tags_jobs(), 0);
}

TEST_F(FolderScan, moved_file_keeps_its_row_and_deleted_file_is_set_aside_as_missing) {
  const fs::path moved = put("Old/moved.flac", "moved-content");
  const fs::path deleted = put("Old/deleted.flac", "deleted-content");
  const fs::path kept = put("Old/kept.flac", "kept-content");
  scan();
  pretend_tags_were_read();
  const auto moved_id = scalar<std::int64_t>("SELECT id FROM files WHERE file_name = 'moved.flac'");

  fs::create_directories(root_ / "New");
  fs::rename(moved, root_ / "New" / "moved.flac");
  fs::remove(deleted);
  const model::ScanRun run = scan();

  EXPECT_EQ(scalar<std::int64_t>("SELECT id FROM files WHERE file_name = 'moved.flac'"), moved_id);
  EXPECT_EQ(status_of(root_ / "New" / "moved.flac"), "present");
  EXPECT_EQ(count("file_name = 'moved.flac'"), 1);
  EXPECT_EQ(status_of(deleted), "missing");
  EXPECT_EQ(scalar("SELECT t.status FROM tracks t JOIN files f ON f.id = t.file_id "
                   "WHERE f.file_name = 'deleted.flac'"),
            "missing");
  EXPECT_EQ(skip_reason(deleted.string()), "not_found/unreadable");
  EXPECT_EQ(status_of(kept), "present");
  EXPECT_EQ(run.files_removed, 1);
  EXPECT_EQ(run.status, "complete");

  // The file coming back makes its row present again.
  put("Old/deleted.flac", "deleted-content");
  scan();
  EXPECT_EQ(status_of(deleted), "present");
}

TEST_F(FolderScan, folder_reading_as_empty_is_treated_as_unreachable_not_emptied) {
  put("A/a.flac");
  put("A/b.flac");
  scan();
  fs::rename(root_, dir_.path() / "unmounted");
  fs::create_directories(root_);
  const model::ScanRun run = scan();
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(run.files_found, 0);
  EXPECT_EQ(run.files_removed, 0);
  EXPECT_EQ(count("status = 'present'"), 2);
}

TEST_F(FolderScan, unknown_or_disabled_folder_fails_without_a_scan_run_row) {
  auto run = library().start_scan_with_relink_mode(4242, true);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message, "folder not found: 4242");
  const auto id = folder();
  exec_insert("UPDATE folders SET enabled = 0 WHERE id = " + std::to_string(id));
  EXPECT_FALSE(library().start_scan_with_relink_mode(id, true).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_runs"), 0);
}

TEST_F(FolderScan, cancel_requested_before_the_walk_writes_nothing_and_ends_cancelled) {
  put("A/a.flac");
  scanner::request_scan_cancel(library().scan_session());
  const model::ScanRun run = scan();
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(scanner::walk_phase(library().scan_session()), "done");
}

TEST_F(FolderScan, unforced_rescan_finds_a_file_added_in_the_folder_root) {
  put("Album/a.flac");
  put("Album/b.flac");
  scan();
  pretend_tags_were_read();
  ASSERT_TRUE(scanner::freshness::commit_source_freshness_after_ingest(library(), folder(),
                                                                       root_.string()).ok());
  // Let the root's time move past the tolerance of coarse file systems.
  const fs::path added = put("loose.flac");
  const auto later = fs::last_write_time(root_) + std::chrono::seconds(10);
  fs::last_write_time(root_, later);

  scan(false);
  EXPECT_EQ(status_of(added), "present");
}

TEST_F(FolderScan, incremental_walk_reconciles_only_the_changed_subtrees) {
  for (const char* dir : {"A", "B", "C", "D", "E"}) put(std::string(dir) + "/keep.flac");
  const fs::path deleted = put("A/deleted.flac");
  scan();
  pretend_tags_were_read();
  ASSERT_TRUE(scanner::freshness::commit_source_freshness_after_ingest(library(), folder(),
                                                                       root_.string()).ok());
  // A row the walk will not see but that lies in an unchanged subtree stays as it is.
  const auto elsewhere = add_file_row(folder(), (root_ / "E" / "elsewhere.flac").string());
  exec_insert("INSERT INTO tracks(file_id, title, sort_title, album_id, status) VALUES (" +
              std::to_string(elsewhere) + ", 'T', 't', 1, 'present')");
  fs::remove(deleted);
  const fs::path added = put("A/added.flac");
  fs::last_write_time(root_ / "A", fs::last_write_time(root_ / "A") + std::chrono::seconds(30));

  testing::EventRecorder recorder;
  const model::ScanRun run = scan(false);
  EXPECT_EQ(recorder.count("walk: incremental — directory-tree diff found changed subtrees"), 1u);
  EXPECT_EQ(run.files_found, 2);
  EXPECT_EQ(status_of(deleted), "missing");
  EXPECT_EQ(status_of(added), "present");
  EXPECT_EQ(status_of(root_ / "E" / "elsewhere.flac"), "present");
  EXPECT_EQ(run.files_removed, 1);
}

// A first walk writes larger batches than a walk into a folder that already has rows; the
// walk's opening line names the size it uses.
TEST_F(FolderScan, the_walk_names_its_batch_size_larger_for_a_first_walk) {
  put("Album/a.flac");
  const auto batch_size_logged = [&](bool full_walk) {
    testing::EventRecorder recorder;
    scan(full_walk);
    for (const auto& event : recorder.events()) {
      if (event.message == "walk: begin — opening batch transaction") return event.field("batch_size");
    }
    return std::string("(no line)");
  };
  EXPECT_EQ(batch_size_logged(true), "1000");
  EXPECT_EQ(batch_size_logged(true), "100");
}

TEST_F(FolderScan, reconcile_sets_files_aside_in_chunks_of_the_interactive_clamp) {
  put("kept.flac");
  for (int i = 0; i < 60; ++i) put("gone/" + std::to_string(i) + ".flac");
  scan();
  fs::remove_all(root_ / "gone");

  testing::EventRecorder recorder;
  interactive::set_interactive_mode(library().scan_session().interactive, true);
  const model::ScanRun run = scan();
  interactive::set_interactive_mode(library().scan_session().interactive, false);
  EXPECT_EQ(run.files_removed, 60);
  std::vector<std::string> chunks;
  for (const auto& event : recorder.events()) {
    if (event.message == "reconcile: batch committed") chunks.push_back(event.field("batch_size"));
    if (event.message == "walk: batch committed" && event.field("batch").rfind("reconcile batch ", 0) == 0) {
      chunks.push_back(event.field("batch"));
    }
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"reconcile batch 1", "25", "reconcile batch 2", "25",
                                              "reconcile batch 3", "10"}));
  EXPECT_EQ(library().scan_session().walk_audio_files.load(), 60u);
  EXPECT_EQ(library().scan_session().walk_entries_seen.load(), 60u);
}

TEST_F(FolderScan, corrupt_fingerprint_means_a_full_walk_instead_of_a_failed_scan) {
  put("Album/a.flac");
  scan();
  pretend_tags_were_read();
  exec_insert("INSERT INTO library_meta(key, value) VALUES ('scan_fingerprint:" +
              std::to_string(folder()) + "', '{not json')");
  put("Album/new.flac");
  auto decision = scanner::freshness::evaluate_freshness(library(), folder(), root_.string());
  ASSERT_TRUE(decision.ok()) << decision.error().message;
  EXPECT_TRUE(std::holds_alternative<scanner::freshness::FullWalk>(*decision));
  EXPECT_EQ(scan(false).files_added, 1);
  // The reader itself still reports the damage.
  auto loaded = scanner::freshness::load_stored_freshness(library(), folder());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message.rfind("database migration failed: invalid scan fingerprint JSON for folder ", 0),
            0u);
}

TEST_F(FolderScan, killed_scan_loses_no_committed_batch_and_the_next_scan_completes) {
  // Two and a half of a first walk's batches, so the kill after the first one lands mid-walk.
  const std::int64_t batch = static_cast<std::int64_t>(scanner::walk_batch::kFirstWalkBatchFiles);
  const std::int64_t files = 2 * batch + batch / 2;
  for (std::int64_t n = 0; n < files; ++n) put("D" + std::to_string(n / 50) + "/" + std::to_string(n % 50) + ".flac");
  const auto id = folder();
  const Config config = testing::config_in(dir_.path());
  library_.reset();

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Tell the parent after the first committed batch, then keep scanning.
    struct Notify : tracing::Subscriber {
      int fd;
      explicit Notify(int f) : fd(f) {}
      void on_event(const tracing::Event& event) override {
        if (event.message == "walk: batch committed") (void)::write(fd, "b", 1);
      }
    };
    tracing::ScopedSubscriber notify(std::make_shared<Notify>(fds[1]));
    auto opened = LocalLibrary::open(config);
    if (!opened) ::_exit(2);
    (void)opened->start_scan_with_relink_mode(id, true);
    ::_exit(0);
  }
  ::close(fds[1]);
  char message = 0;
  ASSERT_EQ(::read(fds[0], &message, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);

  auto reopened = LocalLibrary::open(config);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  library_.emplace(std::move(*reopened));
  const auto committed = count("1");
  EXPECT_GE(committed, batch);
  EXPECT_LT(committed, files) << "the kill should land before the walk's last batch";
  EXPECT_EQ(committed % batch, 0) << "a batch was committed in part";
  EXPECT_EQ(scalar("SELECT status FROM scan_runs ORDER BY id LIMIT 1"), "running");

  const model::ScanRun next = scan(false);
  EXPECT_EQ(next.status, "complete");
  EXPECT_EQ(count("status = 'present'"), files);
  EXPECT_EQ(next.files_added, files - committed);
}

}  // namespace
}  // namespace corvane::local
