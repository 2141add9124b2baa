// Writing prepared walk files into the catalogue, and preparing them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "common/tracing.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/batch_commit.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/tags/folder_gate.hpp"
#include "corvane-local/scanner/tags/staged.hpp"
#include "corvane-local/scanner/tags/sweeps.hpp"
#include "corvane-local/scanner/walk_prep.hpp"

namespace corvane::local::scanner {
namespace {

namespace fs = std::filesystem;

class WalkBatchCommit : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clear_scan_cancel(library().scan_session());
    folder_ = add_folder_row("/music");
  }
  void TearDown() override { clear_scan_cancel(library().scan_session()); }

  // Distinct times per name, so that no two synthetic files look like one moved file.
  static FilePrep prep(const std::string& name, std::int64_t size = 10, std::string modified = "") {
    if (modified.empty()) {
      modified = "2026-01-02T03:04:05." + std::to_string(100000 + std::hash<std::string>{}(name) % 900000) +
                 "+00:00";
    }
    FilePrep p;
    p.resolved_path = "/music/" + name;
    p.absolute_path = "/music/" + name;
    p.relative_path = name;
    p.file_name = fs::path(name).filename().string();
    p.extension = "flac";
    p.size_bytes = size;
    p.modified_at = modified;
    return p;
  }

  Status commit(PendingBatch& pending, walk_batch::WalkBatchRuntime& runtime) {
    return commit_walk_file_batch(library(), folder_, 1, pending, seen_, counters_, "scan walk batch",
                                  runtime);
  }

  std::int64_t jobs_for(const std::string& path, const std::string& status = "pending") {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'read_tags' AND "
                                "file_path = '" + path + "' AND status = '" + status + "'");
  }

  std::int64_t folder_ = 0;
  SeenKeys seen_;
  WalkCounters counters_;
};

TEST_F(WalkBatchCommit, a_long_queue_is_written_in_batches_of_the_limit) {
  PendingBatch pending;
  for (int i = 0; i < 230; ++i) pending.push_back(prep(std::to_string(i) + ".flac"));
  walk_batch::WalkBatchRuntime runtime(100);
  ASSERT_TRUE(commit(pending, runtime).ok());
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(runtime.batches_committed, 3u);
  EXPECT_EQ(counters_.files_added, 230);
  EXPECT_EQ(seen_.size(), 230u);
  EXPECT_EQ(scalar("SELECT status || '|' || (last_scanned_at = created_at AND created_at = updated_at) "
                   "FROM files WHERE absolute_path = '/music/7.flac'"),
            "present|1");
  EXPECT_EQ(jobs_for("/music/7.flac"), 1);
}

TEST_F(WalkBatchCommit, the_write_connection_keeps_its_automatic_checkpoint_after_batches) {
  for (const std::int64_t pages : {1000, 200, 0}) {
    SCOPED_TRACE(pages);
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages)).ok());
    }
    PendingBatch pending;
    for (int i = 0; i < 25; ++i) pending.push_back(prep(std::to_string(pages) + "-" + std::to_string(i) + ".flac"));
    walk_batch::WalkBatchRuntime runtime(10);
    ASSERT_TRUE(commit(pending, runtime).ok());
    EXPECT_EQ(runtime.batches_committed, 3u);
    DbConnectionGuard db = library().connection();
    auto kept = db->query_one<std::int64_t>("PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, pages);
  }
}

TEST_F(WalkBatchCommit, existing_rows_are_skipped_updated_or_requeued_as_their_state_asks) {
  PendingBatch first{prep("same.flac"), prep("changed.flac"), prep("gone.flac"), prep("parked.flac"),
                     prep("skipped.flac")};
  walk_batch::WalkBatchRuntime runtime;
  ASSERT_TRUE(commit(first, runtime).ok());
  // Tags read and materialised for every file, with a cover on the album.
  exec_insert(
      "INSERT INTO artwork(id, source, mime_type, file_path, hash) VALUES (1, 'folder', 'image/jpeg', "
      "'/c.jpg', 'h');"
      "INSERT INTO albums(id, title, sort_title, artwork_id, created_at, updated_at) VALUES (1, 'A', "
      "'a', 1, 'x', 'x');"
      "INSERT INTO tracks(file_id, title, sort_title, album_id, status, duration_ms) "
      "SELECT id, 'T', 't', 1, 'present', 1000 FROM files;"
      "DELETE FROM scan_jobs;"
      "UPDATE files SET status = 'missing' WHERE file_name = 'gone.flac';"
      "INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, "
      "last_seen_at) VALUES ('/music/parked.flac', 'tag_parse_parked', 'd', 'tag_error', 'x', 'x'),"
      "('/music/skipped.flac', 'tag_read', 'd', 'tag_error', 'x', 'x');");
  counters_ = {};
  PendingBatch second{prep("same.flac", 10, "2026-01-02T03:04:06+00:00"), prep("changed.flac", 11),
                      prep("gone.flac"), prep("parked.flac"), prep("skipped.flac")};
  ASSERT_TRUE(commit(second, runtime).ok());

  // Within the time tolerance and the same size: current.
  EXPECT_EQ(jobs_for("/music/same.flac"), 0);
  EXPECT_EQ(jobs_for("/music/parked.flac"), 0);
  EXPECT_EQ(jobs_for("/music/changed.flac"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT size_bytes FROM files WHERE file_name = 'changed.flac'"), 11);
  EXPECT_EQ(scalar("SELECT status FROM files WHERE file_name = 'gone.flac'"), "present");
  EXPECT_EQ(jobs_for("/music/gone.flac"), 1);
  EXPECT_EQ(jobs_for("/music/skipped.flac"), 1);
  EXPECT_EQ(counters_.files_skipped, 2);
  EXPECT_EQ(counters_.files_updated, 3);
  EXPECT_EQ(counters_.files_added, 0);
}

TEST_F(WalkBatchCommit, an_unchanged_file_whose_album_lacks_a_cover_stays_unchanged) {
  PendingBatch first{prep("a.flac")};
  walk_batch::WalkBatchRuntime runtime;
  ASSERT_TRUE(commit(first, runtime).ok());
  exec_insert(
      "INSERT INTO albums(id, title, sort_title, created_at, updated_at) VALUES (1, 'A', 'a', 'x', 'x');"
      "INSERT INTO tracks(file_id, title, sort_title, album_id, status, duration_ms) "
      "SELECT id, 'T', 't', 1, 'present', 1000 FROM files;"
      "DELETE FROM scan_jobs;");
  counters_ = {};
  PendingBatch again{prep("a.flac")};
  ASSERT_TRUE(commit(again, runtime).ok());
  // The cover is looked for again, but the file counts as unchanged (a forced walk of an
  // unchanged tree reports no changes).
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE job_type = 'extract_artwork'"), 1);
  EXPECT_EQ(jobs_for("/music/a.flac"), 0);
  EXPECT_EQ(counters_.files_skipped, 1);
  EXPECT_EQ(counters_.files_updated, 0);
}

// A folder that had no rows writes its new files together; a file that already has a row and a
// file queued twice must come out as they do file by file.
TEST_F(WalkBatchCommit, new_files_written_together_come_out_as_file_by_file) {
  struct Outcome {
    std::int64_t added, updated, skipped, failed, rows, jobs, twice_jobs;
    bool operator==(const Outcome&) const = default;
  };
  std::vector<Outcome> outcomes;
  for (const std::string road : {"one", "together"}) {
    SCOPED_TRACE(road);
    // Names of their own per road: the first road's rows must not look like the second's moved.
    const auto name = [&](const std::string& file) { return road + "/" + road + "-" + file + ".flac"; };
    PendingBatch earlier;
    earlier.push_back(prep(name("kept")));
    walk_batch::WalkBatchRuntime first(100);
    ASSERT_TRUE(commit(earlier, first).ok());
    const WalkCounters before = counters_;

    PendingBatch pending;
    for (const char* file : {"a", "b", "kept", "c", "a", "d"}) pending.push_back(prep(name(file)));
    walk_batch::WalkBatchRuntime runtime(100);
    runtime.folder_had_rows = road == "one";
    ASSERT_TRUE(commit(pending, runtime).ok());
    outcomes.push_back(Outcome{
        counters_.files_added - before.files_added, counters_.files_updated - before.files_updated,
        counters_.files_skipped - before.files_skipped, counters_.files_failed - before.files_failed,
        scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE relative_path LIKE '" + road + "/%'"),
        scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs WHERE file_path LIKE '/music/" + road + "/%'"),
        jobs_for("/music/" + name("a"))});
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  EXPECT_EQ(outcomes[1].added, 4);
  EXPECT_EQ(outcomes[1].failed, 0);
  EXPECT_EQ(outcomes[1].rows, 5);
  EXPECT_EQ(outcomes[1].twice_jobs, 1);
}

TEST_F(WalkBatchCommit, forced_tag_read_replaces_every_earlier_job_of_the_file) {
  PendingBatch first{prep("a.flac")};
  walk_batch::WalkBatchRuntime runtime;
  ASSERT_TRUE(commit(first, runtime).ok());
  exec_insert(
      "UPDATE scan_jobs SET status = 'failed';"
      "INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, "
      "last_seen_at) VALUES ('/music/a.flac', 'tag_read', 'd', 'tag_error', 'x', 'x');");
  PendingBatch again{prep("a.flac")};
  ASSERT_TRUE(commit(again, runtime).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM scan_jobs"), 1);
  EXPECT_EQ(jobs_for("/music/a.flac"), 1);
}

TEST_F(WalkBatchCommit, a_requested_cancel_writes_nothing_and_keeps_the_queue) {
  PendingBatch pending{prep("a.flac"), prep("b.flac")};
  walk_batch::WalkBatchRuntime runtime;
  request_scan_cancel(library().scan_session());
  ASSERT_TRUE(commit(pending, runtime).ok());
  EXPECT_EQ(pending.size(), 2u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(counters_, WalkCounters{});
  EXPECT_TRUE(seen_.empty());
}

TEST_F(WalkBatchCommit, empty_batch_commits_without_touching_the_catalogue) {
  walk_batch::WalkBatchRuntime runtime;
  ASSERT_TRUE(commit_walk_empty_batch(library(), "scan walk empty batch", runtime).ok());
  EXPECT_EQ(runtime.batches_committed, 1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 0);
}

// A start after a killed first scan walks the folder again while some of its tags are staged
// already: by the killed run, or by a drain that begins reading beside the new walk. The batches
// the walk files after its own take none of a directory until the walk has passed it and its files
// are all read; else the album consensus would see some of the directory alone and keep what it
// settled for the rest. D is a compilation whose files name no album artist: only all eight of
// them together say so.
TEST_F(WalkBatchCommit, staged_tags_of_a_directory_wait_until_the_walk_has_passed_it_and_its_files_are_read) {
  const auto tags_of = [](std::string album, std::optional<std::string> album_artist, std::string artist) {
    tags::TrackTags tags;
    tags.album = std::move(album);
    tags.album_artist = std::move(album_artist);
    tags.artists = {std::move(artist)};
    tags.title = "t";
    tags.codec = "FLAC";
    return tags;
  };
  const auto d_tags = [&](std::size_t track) { return tags_of("D", std::nullopt, "Singer " + std::to_string(track + 1)); };
  const auto count = [this](const std::string& table, const std::string& root) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM " + table +
                                " x JOIN files f ON f.id = x.file_id WHERE f.absolute_path LIKE '/music/" + root + "/%'");
  };
  struct Case {
    const char* root;
    bool drain_beside_walk;       // else the killed run read D's first file
    std::int64_t d_rows_staged;  // before the walk reaches D
  };
  for (const Case c : {Case{"beside", true, 8}, Case{"killed", false, 1}}) {
    SCOPED_TRACE(c.root);
    const std::string root = c.root;
    const auto walked = [&](const std::vector<std::string>& names) {
      PendingBatch batch;
      for (const auto& name : names) batch.push_back(prep(root + "/" + name));
      return batch;
    };
    const auto file_id = [&](const std::string& name) {
      return scalar<std::int64_t>("SELECT id FROM files WHERE absolute_path = '/music/" + root + "/" + name + "'");
    };
    const std::vector<std::string> a_files{"A/a1.flac", "A/a2.flac"};
    std::vector<std::string> d_files;
    for (int track = 1; track <= 8; ++track) d_files.push_back("D/d" + std::to_string(track) + ".flac");
    // The stage a read leaves: the staged row, its job done, and the snapshot in this process.
    tags::FolderGate& gate = library().inner()->folder_gate;
    const auto read = [&](sqlite::Database& db, const std::string& name, const tags::TrackTags& tags, bool here) {
      if (here) gate.store_folder_tag_snapshot("/music/" + root + "/" + name, tags);
      ASSERT_TRUE(tags::stage_decoded_tags_on_connection(db, file_id(name), folder_, tags).ok());
      ASSERT_TRUE(db.execute("UPDATE scan_jobs SET status = 'complete' WHERE file_id = ?1", file_id(name)).ok());
    };

    // What the killed run left: both directories walked, A's tags read (and in one case D's first).
    walk_batch::WalkBatchRuntime runtime(100);
    PendingBatch earlier = walked(a_files);
    for (auto& file : walked(d_files)) earlier.push_back(std::move(file));
    ASSERT_TRUE(commit(earlier, runtime).ok());
    {
      DbConnectionGuard db = library().connection();
      for (const auto& name : a_files) read(*db, name, tags_of("A", "AA", "AA"), false);
      if (!c.drain_beside_walk) read(*db, d_files[0], d_tags(0), false);
    }

    // The next start: its process has seen none of it, and its walk is on again.
    gate.reset_folder_consensus_cache();
    gate.hold_sweep_announcement_during_walk(folder_, 1);
    // Once A's staged rows are filed after the walk's first batch (A again and a new file), a drain
    // may start reading beside the walk and stage all of D before the next batch is looked for.
    struct DrainBesideWalk : tracing::Subscriber {
      std::function<void()> start;
      std::atomic<bool> started{false};
      void on_event(const tracing::Event& event) override {
        if (event.message.starts_with("[scan] finalize_batch n=") && !started.exchange(true)) start();
      }
    };
    auto drain = std::make_shared<DrainBesideWalk>();
    drain->start = [&] {
      if (!c.drain_beside_walk) return;
      ASSERT_TRUE(gate.note_tags_read_beside_walk(folder_));
      // The batch still holds the write connection: the drain's writer has one of its own.
      auto writer = sqlite::Database::open(testing::config_in(dir_.path()).db_path.string(), sqlite::open_flags::kReadWrite);
      ASSERT_TRUE(writer.ok()) << writer.error().message;
      ASSERT_TRUE(writer->set_busy_timeout(std::chrono::seconds(5)).ok());
      for (std::size_t i = 0; i < d_files.size(); ++i) read(*writer, d_files[i], d_tags(i), true);
    };
    {
      tracing::ScopedSubscriber watching(drain);
      PendingBatch first = walked({a_files[0], a_files[1], "B/b1.flac"});
      ASSERT_TRUE(commit(first, runtime).ok());
    }
    ASSERT_TRUE(drain->started.load());
    EXPECT_EQ(count("tracks", root + "/A"), 2);
    EXPECT_EQ(count("staged_tags", root + "/D"), c.d_rows_staged) << "D was filed before the walk passed it";

    // The walk passes D (whose reads may still be open) and ends; the rest of D is read after it,
    // and the sweep then files all of D on one compilation.
    PendingBatch rest = walked(d_files);
    ASSERT_TRUE(commit(rest, runtime).ok());
    EXPECT_EQ(count("staged_tags", root + "/D"), c.d_rows_staged) << "D was filed before its files were read";
    {
      DbConnectionGuard db = library().connection();
      ASSERT_TRUE(gate.release_sweep_announcement_after_walk(*db, folder_).ok());
      for (std::size_t i = 0; i < d_files.size(); ++i) {
        if (count("staged_tags", root + "/" + d_files[i]) == 0) read(*db, d_files[i], d_tags(i), true);
      }
    }
    ASSERT_TRUE(tags::sweep_materialize_folder_chunked(library(), folder_).ok());
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(DISTINCT r.name) || ' ' || COUNT(*) FROM tracks t "
                     "JOIN files f ON f.id = t.file_id JOIN albums a ON a.id = t.album_id "
                     "JOIN artists r ON r.id = a.album_artist_id WHERE f.absolute_path LIKE '/music/" + root + "/D/%'"),
              "Various Artists 8");
  }
}

class WalkFilePreparation : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    fs::create_directories(root_);
    folder_ = add_folder_row(root_.string());
  }
  void TearDown() override { clear_scan_cancel(library().scan_session()); }

  Status walk_file(const fs::path& path, std::optional<KnownStatus> known = std::nullopt) {
    return process_walk_audio_file(library(), root_, path, known, folder_, 1, counters_, seen_, pending_,
                                   runtime_);
  }

  fs::path root_;
  std::int64_t folder_ = 0;
  WalkCounters counters_;
  SeenKeys seen_;
  PendingBatch pending_;
  walk_batch::WalkBatchRuntime runtime_{100};
};

TEST_F(WalkFilePreparation, only_wanted_audio_files_are_prepared) {
  testing::EventRecorder recorder;
  const struct {
    const char* name;
    bool prepared;
  } cases[] = {
      {"Song.MP3", true},   {"x.aif", true},       {"x.aifc", false},  {"x.wma", false},
      {"DISC.ISO", false},  {"a.img", false},      {"b.bin", false},   {"noext", false},
      {"t.flac.mp3", false}, {".DS_Store", false}, {"Tone.Flac", true},
  };
  for (const auto& c : cases) write_file(c.name, "data");
  write_file("empty.flac", "");
  for (const auto& c : cases) {
    const std::size_t before = pending_.size();
    ASSERT_TRUE(walk_file(root_ / c.name).ok());
    EXPECT_EQ(pending_.size() - before, c.prepared ? 1u : 0u) << c.name;
  }
  ASSERT_TRUE(walk_file(root_ / "empty.flac").ok());
  EXPECT_EQ(counters_.files_found, 3);
  EXPECT_EQ(pending_[0].extension, "mp3");
  EXPECT_EQ(pending_[1].extension, "aiff");
  EXPECT_EQ(recorder.count("DSD ISO not yet supported — skipping .iso/.img disc images during discovery"), 1u);
  EXPECT_EQ(recorder.count("walk: skip zero-byte file"), 1u);
  EXPECT_EQ(library().scan_session().walk_audio_files.load(), 3u);
}

TEST_F(WalkFilePreparation, a_file_vanishing_before_preparation_becomes_a_skip_not_an_error) {
  const fs::path gone = root_ / "gone.flac";
  ASSERT_TRUE(walk_file(gone, KnownStatus{"2026-01-01T00:00:00+00:00", 12}).ok());
  EXPECT_EQ(counters_.files_found, 1);
  EXPECT_EQ(counters_.files_failed, 1);
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(skip_reason(gone.string()), "walk_prepare/unreadable");
}

TEST_F(WalkFilePreparation, small_limits_still_fill_batches_of_ten) {
  runtime_.batch_limit = 4;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(walk_file(write_file(std::to_string(i) + ".flac", "data")).ok());
  }
  EXPECT_EQ(pending_.size(), 9u);
  ASSERT_TRUE(walk_file(write_file("9.flac", "data")).ok());
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 10);
}

TEST_F(WalkFilePreparation, a_root_reached_through_a_link_keeps_the_whole_resolved_path) {
  const fs::path file = write_file("Album/a.flac", "data");
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(root_, link);
  auto prepared = prepare_scan_file(library(), link, link / "Album" / "a.flac", std::nullopt);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->absolute_path, fs::canonical(file).string());
  EXPECT_EQ(prepared->relative_path, fs::canonical(file).string());
  auto direct = prepare_scan_file(library(), fs::canonical(root_), file, std::nullopt);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->relative_path, "Album/a.flac");
  EXPECT_EQ(direct->size_bytes, 4);
  EXPECT_FALSE(direct->modified_at.empty());
}

}  // namespace
}  // namespace corvane::local::scanner
