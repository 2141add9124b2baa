// Whether a folder must be walked again, and how much of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/blake3.hpp"
#include "support/engine_fixture.hpp"
#include "corvane-local/scanner/change_detection.hpp"
#include "corvane-local/scanner/freshness.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/catalog/model.hpp"

namespace corvane::local::scanner::freshness {
namespace {

namespace fs = std::filesystem;

class SourceFreshness : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clear_scan_cancel(library().scan_session());
    root_ = dir_.path() / "music";
    for (const char* dir : {"A", "B", "C"}) put(std::string(dir) + "/t.flac");
    folder_ = add_folder_row(root_.string());
    auto run = library().start_scan_with_relink_mode(folder_, true);
    ASSERT_TRUE(run.ok()) << run.error().message;
    // Tags read and materialised, no open work: freshness may be committed.
    exec_insert(
        "INSERT INTO tracks(file_id, title, sort_title, status) SELECT id, 'T', 't', 'present' FROM files;"
        "DELETE FROM scan_jobs;");
    ASSERT_TRUE(commit_source_freshness_after_ingest(library(), folder_, root_.string()).ok());
  }

  fs::path put(const std::string& relative) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "audio:" << relative;
    return path;
  }

  void age_directory(const fs::path& dir) {
    fs::last_write_time(dir, fs::last_write_time(dir) + std::chrono::seconds(30));
  }

  FreshnessDecision decide() {
    auto decision = evaluate_freshness(library(), folder_, root_.string());
    EXPECT_TRUE(decision.ok()) << decision.error().message;
    return decision.ok() ? *decision : FreshnessDecision(FullWalk{});
  }

  fs::path root_;
  std::int64_t folder_ = 0;
};

TEST_F(SourceFreshness, an_untouched_folder_is_unchanged_and_its_snapshot_round_trips) {
  EXPECT_EQ(decision_label(decide()), "unchanged");
  auto stored = load_stored_freshness(library(), folder_);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->present_file_count, 3);
  EXPECT_EQ((*stored)->sample_digest.size(), 64u);
  EXPECT_EQ(decode_snapshot(encode_snapshot(**stored)).value_or(SourceFreshnessSnapshot{}), **stored);
  EXPECT_EQ(encode_snapshot(**stored).rfind("{\"root_modified_at\":", 0), 0u);
}

TEST_F(SourceFreshness, open_work_or_an_unfinished_last_run_forces_a_full_walk) {
  const auto file = scalar<std::int64_t>("SELECT MIN(id) FROM files");
  const auto job = add_job("read_tags", folder_, file, "/x");
  EXPECT_EQ(decision_label(decide()), "full_walk");
  EXPECT_TRUE(scan_work_blocks_source_freshness(library(), folder_).value_or(false));
  exec_insert("DELETE FROM scan_jobs WHERE id = " + std::to_string(job));
  for (const char* status : {"running", "failed", "cancelled", "incomplete"}) {
    exec_insert(std::string("UPDATE scan_runs SET status = '") + status + "'");
    EXPECT_EQ(decision_label(decide()), "full_walk") << status;
  }
}

TEST_F(SourceFreshness, changed_subdirectories_are_walked_alone_up_to_half_of_the_tree) {
  put("A/new.flac");
  put("B/new.flac");
  age_directory(root_ / "A");
  age_directory(root_ / "B");
  // Four directories stored (root, A, B, C): two changed is exactly half.
  auto decision = decide();
  ASSERT_TRUE(std::holds_alternative<IncrementalWalk>(decision)) << decision_label(decision);
  EXPECT_EQ(std::get<IncrementalWalk>(decision).subtree_roots.size(), 2u);
  put("C/new.flac");
  age_directory(root_ / "C");
  EXPECT_EQ(decision_label(decide()), "full_walk");
}

TEST_F(SourceFreshness, a_change_deep_in_a_wide_tree_is_found_wherever_it_lies) {
  // Wide and deep enough that the listing is shared out; every directory keeps its time except
  // where a case moves one.
  for (int artist = 0; artist < 24; ++artist) {
    for (int album = 0; album < 3; ++album) {
      put("Artist " + std::to_string(artist) + "/Album " + std::to_string(album) + "/Disc 1/t.flac");
    }
  }
  ASSERT_TRUE(commit_source_freshness_after_ingest(library(), folder_, root_.string()).ok());
  ASSERT_EQ(decision_label(decide()), "unchanged");

  struct Case {
    const char* what;
    fs::path dir;       // where the change lands
    bool new_folder;    // a new folder in `dir`, with `dir`'s time put back as it was
    fs::path expected;  // the one subtree to walk
  };
  const fs::path deep = root_ / "Artist 17" / "Album 2" / "Disc 1";
  const Case cases[] = {
      {"a new file in a leaf", deep, false, deep},
      {"a new folder whose parent's time did not move", root_ / "Artist 5" / "Album 1", true,
       root_ / "Artist 5" / "Album 1" / "Disc 2"},
      {"a new folder under the last artist", root_ / "Artist 23" / "Album 0" / "Disc 1", true,
       root_ / "Artist 23" / "Album 0" / "Disc 1" / "Disc 2"},
  };
  for (const Case& c : cases) {
    const auto before = fs::last_write_time(c.dir);
    if (c.new_folder) {
      put(fs::relative(c.dir / "Disc 2" / "t.flac", root_).string());
      fs::last_write_time(c.dir, before);
    } else {
      put(fs::relative(c.dir / "new.flac", root_).string());
      age_directory(c.dir);
    }
    auto decision = decide();
    ASSERT_TRUE(std::holds_alternative<IncrementalWalk>(decision)) << c.what << ": " << decision_label(decision);
    EXPECT_EQ(std::get<IncrementalWalk>(decision).subtree_roots, std::vector<fs::path>{c.expected}) << c.what;
    // Taken in again, the tree is unchanged once more.
    ASSERT_TRUE(commit_source_freshness_after_ingest(library(), folder_, root_.string()).ok());
    EXPECT_EQ(decision_label(decide()), "unchanged") << c.what;
  }
}

TEST_F(SourceFreshness, a_damaged_directory_tree_forces_a_full_walk) {
  ASSERT_EQ(decision_label(decide()), "unchanged");
  const std::string key = "'scan_dir_tree:" + std::to_string(folder_) + "'";
  exec_insert("UPDATE library_meta SET value = substr(value, 1, length(value) - 1) WHERE key = " + key);
  EXPECT_EQ(decision_label(decide()), "full_walk");
  exec_insert("UPDATE library_meta SET value = '{\"entries\":' WHERE key = " + key);
  EXPECT_EQ(decision_label(decide()), "full_walk");
}

TEST_F(SourceFreshness, a_deleted_sampled_file_is_set_aside_and_the_folder_stays_unchanged) {
  const fs::path gone = root_ / "B" / "t.flac";
  const auto b_time = fs::last_write_time(root_ / "B");
  fs::remove(gone);
  fs::last_write_time(root_ / "B", b_time);
  EXPECT_EQ(decision_label(decide()), "unchanged");
  EXPECT_EQ(scalar("SELECT status FROM files WHERE absolute_path = '" + gone.string() + "'"), "missing");
  EXPECT_EQ(scalar("SELECT reason_detail FROM scan_skips WHERE file_path = '" + gone.string() + "'"),
            "set aside at freshness_sample");
  EXPECT_EQ(load_stored_freshness(library(), folder_)->value().present_file_count, 2);
}

TEST_F(SourceFreshness, a_sampled_file_changed_in_place_makes_the_sampler_fail) {
  const fs::path file = root_ / "A" / "t.flac";
  const auto a_time = fs::last_write_time(root_ / "A");
  std::ofstream(file, std::ios::app) << "longer";
  fs::last_write_time(root_ / "A", a_time);
  auto digest = sample_digest_for_folder(library(), folder_, root_.string());
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message,
            "failed to read tags from " + file.string() + ": freshness sample stat mismatch");
  EXPECT_EQ(decision_label(decide()), "full_walk");
}

TEST_F(SourceFreshness, touch_moves_only_the_verification_time) {
  auto before = load_stored_freshness(library(), folder_)->value();
  ASSERT_TRUE(touch_source_last_verified(library(), folder_).ok());
  auto after = load_stored_freshness(library(), folder_)->value();
  EXPECT_EQ(after.sample_digest, before.sample_digest);
  EXPECT_EQ(last_verified_at(library(), folder_)->value(), after.recorded_at);
  EXPECT_TRUE(touch_source_last_verified(library(), folder_ + 100).ok());
}

TEST_F(SourceFreshness, every_sampled_file_gone_digests_the_root_path) {
  exec_insert("UPDATE files SET absolute_path = absolute_path || '.gone', path_key = NULL");
  auto digest = sample_digest_for_folder(library(), folder_, root_.string());
  ASSERT_TRUE(digest.ok()) << digest.error().message;
  EXPECT_EQ(*digest, corvane::blake3::hash_hex(root_.string()));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE status = 'missing'"), 3);
}

}  // namespace
}  // namespace corvane::local::scanner::freshness
