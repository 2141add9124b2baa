#include "local_library/folder_scanner/scan_paths_streaming.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/audio_fixtures.hpp"
#include "fixtures/unlistable_folder.hpp"
#include "local_library/local_library_test_support.hpp"
#include "local_library/sources/permissions.hpp"
#include "support/log_test_support.hpp"

namespace corvane::folder_scanner {
namespace {

namespace stdfs = std::filesystem;

struct ScanRun {
  std::vector<ScanProgress> progress;
  std::vector<std::size_t> batch_sizes;
  std::vector<ScannedTrack> tracks;
  ScanSummary summary;

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& record : progress) out.push_back(record.phase);
    return out;
  }
  std::size_t count(std::string_view phase) const {
    std::size_t n = 0;
    for (const auto& record : progress) n += record.phase == phase;
    return n;
  }
};

class StreamingScanTest : public local_library_test::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio tree";
    template_ = root_ / "template.flac";
    ASSERT_TRUE(fixtures::make_audio_file(
        template_, {.format = fixtures::AudioFormat::flac, .seconds = 0.1, .tags = {{"title", "T"}, {"album", "A"}}}));
  }

  stdfs::path add_tracks(const std::string& folder, std::size_t count) {
    const auto dir = make_dir(folder);
    for (std::size_t i = 0; i < count; ++i) {
      stdfs::copy_file(template_, dir / ("track " + std::to_string(i) + ".flac"));
    }
    return dir;
  }

  std::optional<library_index::LibraryIndex>& index() {
    if (!index_) index_ = library_index::open_with_recovery(root_ / "appdata");
    return index_;
  }

  ScanRun scan(const std::vector<ScanSource>& sources, const std::set<std::string>& force_full = {},
               const std::function<void(const ScanRun&)>& after_batch = nullptr,
               const std::function<void(const ScanProgress&)>& on_progress_hook = nullptr) {
    ScanRun run;
    const ProgressCallback on_progress = [&](const ScanProgress& record) {
      run.progress.push_back(record);
      if (on_progress_hook) on_progress_hook(record);
    };
    const BatchCallback on_batch = [&](const std::vector<ScannedTrack>& batch) {
      run.batch_sizes.push_back(batch.size());
      run.tracks.insert(run.tracks.end(), batch.begin(), batch.end());
      if (after_batch) after_batch(run);
    };
    auto& opened = index();
    run.summary = scan_paths_streaming(std::make_shared<permissions::WarnedFolders>(), cancel_, sources,
                                       opened ? &*opened : nullptr, force_full, NoCoverStore{}, on_progress, on_batch);
    return run;
  }

  std::string row_run_id(const stdfs::path& file) {
    auto row = index()->lookup(library_index::normalize_path(file.native()));
    return row && *row ? (*row)->scan_run_id : std::string();
  }

  stdfs::path template_;
  std::optional<library_index::LibraryIndex> index_;
  ScanCancel cancel_;  // the cancel of this test's scans
};

TEST_F(StreamingScanTest, no_sources_walks_nothing_and_completes) {
  const ScanRun run = scan({});
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"walking", "walk_complete", "complete"}));
  EXPECT_EQ(run.progress[1].percent, 0.0f);
  EXPECT_EQ(run.progress[2].percent, 100.0f);
  EXPECT_EQ(run.summary.total_tracks, 0u);
  EXPECT_TRUE(run.summary.skipped_sources.empty());
  EXPECT_TRUE(run.batch_sizes.empty());
}

TEST_F(StreamingScanTest, batches_of_500_then_an_unchanged_rescan_reads_nothing) {
  const auto a = add_tracks("lib/a", 600);
  add_tracks("lib/b", 600);
  add_tracks("lib/c", 34);
  const std::vector<ScanSource> sources = {{"src", (root_ / "lib").string(), std::nullopt}};
  const ScanRun first = scan(sources);
  EXPECT_EQ(first.batch_sizes, (std::vector<std::size_t>{500, 500, 234}));
  EXPECT_EQ(first.count("reading_metadata"), 24u);
  EXPECT_EQ(first.phases().back(), "complete");
  EXPECT_EQ(first.summary.total_tracks, 1234u);
  EXPECT_EQ(first.summary.total_albums, 3u);
  EXPECT_EQ(first.summary.files_new_or_changed, 1234u);
  EXPECT_TRUE(first.summary.incremental_enabled);
  EXPECT_EQ(first.tracks.front().source_root, (root_ / "lib").string());
  EXPECT_EQ(first.summary.seen_paths_by_source.at("src").size(), 1234u);
  const std::string first_run = row_run_id(a / "track 0.flac");
  ASSERT_EQ(first_run.size(), 36u);

  const ScanRun second = scan(sources);
  EXPECT_TRUE(second.batch_sizes.empty());
  EXPECT_EQ(second.phases(), (std::vector<std::string>{"walking", "walk_complete", "complete"}));
  EXPECT_EQ(second.progress[1].percent, 100.0f);
  EXPECT_EQ(second.progress[2].albums_identified, 0u);
  EXPECT_EQ(second.summary.total_tracks, 0u);
  EXPECT_EQ(second.summary.files_unchanged, 1234u);
  EXPECT_EQ(second.summary.seen_paths_by_source.at("src").size(), 1234u);
  const std::string second_run = row_run_id(a / "track 0.flac");
  EXPECT_EQ(second_run.size(), 36u);
  EXPECT_NE(second_run, first_run);
}

// Files a cancelled read never delivered are not in the index as seen: the next scan reads them.
TEST_F(StreamingScanTest, a_cancel_during_tag_reading_leaves_the_unread_files_for_the_next_scan) {
  add_tracks("lib/a", 1234);
  const std::vector<ScanSource> sources = {{"src", (root_ / "lib").string(), std::nullopt}};
  const ScanRun cancelled = scan(sources, {}, [&](const ScanRun&) { cancel_.request(); });
  EXPECT_EQ(cancelled.phases().back(), "complete");
  EXPECT_EQ(cancelled.summary.total_tracks, 500u);
  EXPECT_EQ(cancelled.batch_sizes, (std::vector<std::size_t>{500}));

  const ScanRun next = scan(sources);
  EXPECT_EQ(next.summary.files_unchanged, 500u);
  EXPECT_EQ(next.summary.files_new_or_changed, 734u);
  EXPECT_EQ(next.summary.total_tracks, 734u);
}

// A cancel stops only the scans it belongs to: another library's cancel leaves this one walking.
TEST_F(StreamingScanTest, an_offline_source_is_skipped_and_a_cancel_in_the_walk_writes_no_entries) {
  const auto a = add_tracks("a", 3);
  const auto c = add_tracks("c", 2);
  const ScanSource source_a{"src-a", a.string(), std::nullopt};
  const ScanSource gone{"gone-source-id", (root_ / "nope").string(), std::nullopt};
  const ScanSource source_c{"src-c", c.string(), std::nullopt};
  ScanCancel another_library;
  const ScanRun first = scan({source_a}, {}, nullptr, [&](const ScanProgress&) { another_library.request(); });
  ASSERT_EQ(first.summary.total_tracks, 3u) << "another library's cancel stopped this scan";
  const std::string first_run = row_run_id(a / "track 0.flac");

  const ScanRun run = scan({source_a, gone, source_c}, {}, nullptr, [this](const ScanProgress& record) {
    if (record.phase == "skipped") cancel_.request();
  });
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"walking", "skipped", "walk_complete", "cancelled"}));
  EXPECT_EQ(run.progress[1].current_file, "Skipped: '" + gone.path + "' offline");
  EXPECT_EQ(run.summary.skipped_sources, (std::vector<std::string>{"gone-source-id"}));
  EXPECT_EQ(run.summary.total_tracks, 0u);
  EXPECT_EQ(run.summary.files_unchanged, 3u);
  EXPECT_NE(row_run_id(a / "track 0.flac"), first_run) << "unchanged files are marked seen";
  EXPECT_EQ(row_run_id(c / "track 0.flac"), "") << "the third source was never walked";
}

TEST_F(StreamingScanTest, changed_failed_and_forced_files_are_read_again) {
  const auto a = add_tracks("a", 3);
  const auto b = add_tracks("b", 2);
  write_text(a / "broken.flac", std::string(2000, 'z'));
  const std::vector<ScanSource> sources = {{"src-a", a.string(), std::nullopt}, {"src-b", b.string(), std::nullopt}};
  const ScanRun first = scan(sources);
  EXPECT_EQ(first.summary.metadata_failures, 1u);
  EXPECT_EQ(first.summary.total_tracks, 6u) << "a failed tag read still gives a skeleton record";

  // Same modification time, one byte more.
  const auto grown = a / "track 1.flac";
  struct stat before {};
  ASSERT_EQ(::stat(grown.c_str(), &before), 0);
  { std::ofstream(grown, std::ios::app) << 'x'; }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, grown.c_str(), times, 0), 0);

  const ScanRun second = scan(sources);
  EXPECT_EQ(second.summary.files_new_or_changed, 2u) << "the grown file and the one whose read failed";
  EXPECT_EQ(second.summary.files_unchanged, 4u);

  const ScanRun forced = scan(sources, {"src-b"});
  EXPECT_EQ(forced.summary.files_new_or_changed, 3u) << "both files of the forced source and the failed one";
  EXPECT_EQ(forced.summary.files_unchanged, 3u);
}

TEST_F(StreamingScanTest, hidden_files_pruned_folders_and_links_are_walked_as_the_rules_say) {
  const auto lib = add_tracks("lib/album", 2);
  write_text(lib / "._track 0.flac", "resource fork");
  stdfs::create_directories(root_ / "lib" / "__MACOSX");
  stdfs::copy_file(template_, root_ / "lib" / "__MACOSX" / "hidden.flac");
  stdfs::create_directory_symlink(lib, root_ / "lib" / "again");
  stdfs::create_directory_symlink(root_ / "lib", lib / "loop");
  stdfs::create_symlink(root_ / "lib" / "missing.flac", lib / "dangling.flac");
  const ScanRun run = scan({{"src", (root_ / "lib").string(), std::nullopt}});
  EXPECT_EQ(run.summary.excluded_hidden, 2u) << "once under each of the two paths";
  EXPECT_EQ(run.summary.excluded_dirs, 1u);
  EXPECT_EQ(run.summary.total_tracks, 4u) << "the linked folder is walked under both paths";
  EXPECT_EQ(run.summary.walk_errors, 4u) << "the loop and the dangling link, under both paths";
  EXPECT_TRUE(run.summary.skipped_sources.empty()) << "a loop or a dangling link hides no file";
  EXPECT_EQ(run.summary.seen_paths_by_source.at("src").size(), 4u);
}

// A folder the walk cannot look up (here its path is longer than the system accepts, as a
// failing disk's folder would answer EIO) may hold files: the files found are still read, but
// the source's list is no account of it, so the source is skipped and no list is kept for it.
TEST_F(StreamingScanTest, a_folder_the_walk_cannot_look_up_leaves_its_source_skipped_with_its_files_read) {
  const auto a = add_tracks("a/album", 2);
  const auto b = add_tracks("b", 1);
  ASSERT_TRUE(fixtures::make_unlistable_folder_chain(root_ / "a"));
  const ScanRun run = scan({{"src-a", (root_ / "a").string(), std::nullopt}, {"src-b", b.string(), std::nullopt}});
  EXPECT_EQ(run.summary.total_tracks, 3u);
  EXPECT_EQ(run.summary.skipped_sources, (std::vector<std::string>{"src-a"}));
  EXPECT_FALSE(run.summary.seen_paths_by_source.contains("src-a"));
  EXPECT_EQ(run.summary.seen_paths_by_source.at("src-b").size(), 1u);
  EXPECT_EQ(row_run_id(a / "track 0.flac"), row_run_id(b / "track 0.flac")) << "the files found are in the index";
}

TEST(StreamingScanRules, incremental_switch_and_offline_label) {
  const std::pair<std::optional<std::string>, bool> switches[] = {
      {std::nullopt, true}, {"FALSE", false}, {"False", false}, {"0", false},
      {"no", true},         {"off", true},    {"", true},       {"00", true}};
  for (const auto& [value, on] : switches) {
    log_test::ScopedEnv env("CORVANE_INCREMENTAL_SCAN", value);
    EXPECT_EQ(scan_paths_streaming_detail::incremental_switch_on(), on) << value.value_or("(unset)");
  }
  EXPECT_EQ(scan_paths_streaming_detail::offline_source_label("/media/usb/music"), ".../usb/music");
  EXPECT_EQ(scan_paths_streaming_detail::offline_source_label("/music"), "...///music");
}

}  // namespace
}  // namespace corvane::folder_scanner
