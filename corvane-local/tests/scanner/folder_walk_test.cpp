#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "corvane-local/io.hpp"
#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/format.hpp"
#include "corvane-local/scanner/fs_walk.hpp"
#include "corvane-local/scanner/loop_detect.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/walk_ignore.hpp"
#include "support/test_support.hpp"
#include "support/without_file_privileges.hpp"

namespace corvane::local::scanner {
namespace {

namespace fs = std::filesystem;
using fs_walk::BoundedWalk;
using fs_walk::BoundedWalkItem;
using fs_walk::WalkDir;
using fs_walk::WalkError;
using fs_walk::WalkErrorKind;
using fs_walk::WalkFile;

void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One line per item: "D <rel>", "F <rel>" or "E <rel> <kind>", relative to `base`.
std::string describe(const BoundedWalkItem& item, const fs::path& base) {
  const auto rel = [&](const fs::path& p) { return p.lexically_relative(base).native(); };
  if (const auto* dir = std::get_if<WalkDir>(&item)) return "D " + rel(dir->path);
  if (const auto* file = std::get_if<WalkFile>(&item)) return "F " + rel(file->path);
  const auto& error = std::get<WalkError>(item);
  return "E " + rel(error.path) + " " + std::to_string(static_cast<int>(error.kind));
}

std::vector<BoundedWalkItem> drain(BoundedWalk& walk) {
  std::vector<BoundedWalkItem> items;
  while (auto item = walk.next()) items.push_back(std::move(*item));
  return items;
}

std::vector<std::string> lines(const std::vector<BoundedWalkItem>& items, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item, base));
  return out;
}

std::size_t position(const std::vector<std::string>& all, const std::string& line) {
  return static_cast<std::size_t>(std::find(all.begin(), all.end(), line) - all.begin());
}

class FolderWalk : public ::testing::Test {
 protected:
  testing::TempDir temp;
  std::shared_ptr<ScanSession> session = std::make_shared<ScanSession>();
  fs_walk::CancelFlag cancel() const { return shared_cancel_flag(session); }
  fs::path root() const { return temp.path() / "Music"; }
};

TEST_F(FolderWalk, walks_depth_first_pre_order_skipping_hidden_entries_and_links) {
  touch(root() / "top.flac");
  touch(root() / "A" / "one.flac");
  touch(root() / "A" / "Inner" / "deep.mp3");
  touch(root() / "B" / "two.wav");
  touch(root() / ".hidden.flac");
  touch(root() / "._song.flac");
  touch(root() / ".git" / "config.flac");
  touch(root() / "B" / ".DS_Store");
  fs::create_directory_symlink(root(), root() / "B" / "loop");  // would cycle if followed
  fs::create_symlink(root() / "top.flac", root() / "link.flac");

  BoundedWalk walk(root(), cancel());
  const auto all = lines(drain(walk), root());

  std::vector<std::string> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"D .", "D A", "D A/Inner", "D B",
                                              "F A/Inner/deep.mp3", "F A/one.flac", "F B/two.wav",
                                              "F top.flac"}));
  // Pre-order: a directory's own files come right after its Dir item, before any subtree.
  ASSERT_EQ(all.front(), "D .");
  EXPECT_EQ(all[1], "F top.flac");
  EXPECT_EQ(position(all, "F A/one.flac"), position(all, "D A") + 1);
  EXPECT_LT(position(all, "D A"), position(all, "D A/Inner"));
  EXPECT_EQ(position(all, "F A/Inner/deep.mp3"), position(all, "D A/Inner") + 1);
  EXPECT_EQ(position(all, "F B/two.wav"), position(all, "D B") + 1);
}

// The walk's items for `dir` as a plain recursive listing in the system's order gives them.
void expected_walk(const fs::path& dir, const fs::path& base, std::vector<std::string>& out) {
  out.push_back("D " + dir.lexically_relative(base).native());
  std::vector<fs::path> subdirs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().native();
    if (name.size() >= 2 && name.front() == '.') continue;
    if (entry.is_symlink()) continue;
    if (entry.is_regular_file()) out.push_back("F " + entry.path().lexically_relative(base).native());
    if (entry.is_directory()) subdirs.push_back(entry.path());
  }
  for (const auto& subdir : subdirs) expected_walk(subdir, base, out);
}

TEST_F(FolderWalk, a_wide_tree_is_walked_in_pre_order_with_every_item_once) {
  // More folders per level than one listing call reads ahead, at two levels, and some empty.
  for (int artist = 0; artist < 21; ++artist) {
    for (int album = 0; album < 19; ++album) {
      const fs::path folder = root() / ("Artist " + std::to_string(artist)) / ("Album " + std::to_string(album));
      if (album % 7 == 6) {
        fs::create_directories(folder);
        continue;
      }
      touch(folder / "01.flac");
      touch(folder / "02.mp3");
    }
    touch(root() / ("Artist " + std::to_string(artist)) / "loose.flac");
  }
  std::vector<std::string> expected;
  expected_walk(root(), root(), expected);

  BoundedWalk walk(root(), cancel());
  const auto items = drain(walk);
  EXPECT_EQ(lines(items, root()), expected);
  for (const auto& item : items) {
    if (const auto* file = std::get_if<WalkFile>(&item)) {
      EXPECT_EQ(file->resolved, fs::canonical(file->path));
    }
  }
}

TEST_F(FolderWalk, file_items_carry_size_and_modification_time) {
  touch(root() / "a.flac", "12345");
  touch(root() / "b.flac", "");
  const auto set_mtime = [](const fs::path& path, time_t seconds, long nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_mtime(root() / "a.flac", 1704164645, 500000000);  // 2024-01-02T03:04:05.5Z
  set_mtime(root() / "b.flac", 1704164645, 0);

  BoundedWalk walk(root(), cancel());
  std::map<std::string, WalkFile> files;
  for (auto& item : drain(walk)) {
    if (auto* file = std::get_if<WalkFile>(&item)) files[file->path.filename().native()] = *file;
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["a.flac"].size_bytes, 5u);
  EXPECT_EQ(files["a.flac"].modified_at, "2024-01-02T03:04:05.500+00:00");
  EXPECT_EQ(files["b.flac"].size_bytes, 0u);
  EXPECT_EQ(files["b.flac"].modified_at, "2024-01-02T03:04:05+00:00");
}

TEST_F(FolderWalk, names_are_kept_exactly_as_the_file_system_gives_them) {
  const std::vector<std::string> names = {"Song.flac", "song.flac", "trailing blank.flac ",
                                          " leading.flac", "back\\slash.flac",
                                          std::string("latin\xE9.flac")};
  for (const auto& name : names) touch(root() / name);

  BoundedWalk walk(root(), cancel());
  std::vector<std::string> found;
  for (auto& item : drain(walk)) {
    ASSERT_FALSE(std::holds_alternative<WalkError>(item)) << describe(item, root());
    if (auto* file = std::get_if<WalkFile>(&item)) found.push_back(file->path.filename().native());
  }
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(fs_walk::normalize_walk_path(root() / " a\\b .flac "),
            root().native() + "/ a\\b .flac ");
  EXPECT_EQ(fs_walk::normalize_walk_path(root() / "latin\xE9.flac"),
            root().native() + "/latin\xEF\xBF\xBD.flac");
}

TEST_F(FolderWalk, a_root_that_is_a_symbolic_link_is_walked) {
  touch(root() / "A" / "one.flac");
  touch(root() / "A" / "B" / "two.flac");
  const fs::path link = temp.path() / "linked";
  fs::create_directory_symlink(root(), link);
  BoundedWalk walk(link, cancel());
  const auto items = drain(walk);
  EXPECT_EQ(lines(items, link),
            (std::vector<std::string>{"D .", "D A", "F A/one.flac", "D A/B", "F A/B/two.flac"}));
  // Files keep the path they were reached by and carry their canonical path at every depth.
  for (const auto& item : items) {
    if (const auto* file = std::get_if<WalkFile>(&item)) {
      EXPECT_EQ(file->resolved, fs::canonical(file->path)) << file->path;
      EXPECT_TRUE(file->path.native().starts_with(link.native())) << file->path;
    }
  }
}

TEST_F(FolderWalk, subtree_roots_are_walked_last_first_and_a_directory_only_once) {
  touch(root() / "top.flac");
  touch(root() / "A" / "a.flac");
  touch(root() / "A" / "B" / "b.flac");
  testing::EventRecorder recorder;

  auto walk = BoundedWalk::with_subtree_roots(root(), {root() / "A" / "B", root() / "A"}, cancel());
  const auto all = lines(drain(walk), root());
  EXPECT_EQ(all, (std::vector<std::string>{"D A", "F A/a.flac", "D A/B", "F A/B/b.flac"}));

  const auto warnings =
      recorder.with_message_prefix("walk: cycle skipped — directory identity already visited");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "corvane_local::scanner::fs_walk");
  EXPECT_EQ(warnings[0].field("path"), (root() / "A" / "B").native());
  EXPECT_EQ(warnings[0].field("identity").rfind("Inode { dev: ", 0), 0u);
}

TEST_F(FolderWalk, an_empty_subtree_list_walks_the_whole_root) {
  touch(root() / "A" / "a.flac");
  auto walk = BoundedWalk::with_subtree_roots(root(), {}, cancel());
  EXPECT_EQ(lines(drain(walk), root()), (std::vector<std::string>{"D .", "D A", "F A/a.flac"}));
}

TEST_F(FolderWalk, a_missing_root_yields_its_dir_item_and_a_listing_failure) {
  BoundedWalk walk(root(), cancel());
  const auto items = drain(walk);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WalkDir>(items[0]));
  const auto& error = std::get<WalkError>(items[1]);
  EXPECT_EQ(error.kind, WalkErrorKind::DirFailed);
  EXPECT_EQ(error.detail.rfind("read_dir failed for " + root().native() + ": ", 0), 0u)
      << error.detail;
}

TEST_F(FolderWalk, an_unreadable_folder_is_an_error_item_and_the_walk_goes_on) {
  touch(root() / "Locked" / "x.flac");
  touch(root() / "Open" / "y.flac");
  fs::permissions(root() / "Locked", fs::perms::none);
  corvane::testing::run_without_file_privileges([&] {
    BoundedWalk walk(root(), cancel());
    const auto all = lines(drain(walk), root());
    EXPECT_NE(position(all, "E Locked 1"), all.size());
    EXPECT_EQ(position(all, "E Locked 1"), position(all, "D Locked") + 1);
    EXPECT_NE(position(all, "F Open/y.flac"), all.size());
  });
  fs::permissions(root() / "Locked", fs::perms::owner_all);
}

TEST_F(FolderWalk, a_cancel_delivers_the_items_already_produced_and_then_ends) {
  touch(root() / "top1.flac");
  touch(root() / "top2.flac");
  touch(root() / "A" / "a.flac");
  BoundedWalk walk(root(), cancel());
  ASSERT_TRUE(walk.next().has_value());  // the root's Dir item; its files are queued
  request_scan_cancel(*session);
  std::vector<std::string> rest = lines(drain(walk), root());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"F top1.flac", "F top2.flac"}));
  EXPECT_FALSE(walk.next().has_value());
}

// Each program (and each test) owns its scan session: a cancel asked of another one does not
// reach this walk.
TEST_F(FolderWalk, a_cancel_of_another_session_leaves_the_walk_going) {
  touch(root() / "A" / "a.flac");
  BoundedWalk walk(root(), cancel());
  ASSERT_TRUE(walk.next().has_value());
  ScanSession other;
  request_scan_cancel(other);
  EXPECT_EQ(lines(drain(walk), root()), (std::vector<std::string>{"D A", "F A/a.flac"}));
}

TEST_F(FolderWalk, identity_and_size_probes_fall_back_or_report_errors) {
  touch(root() / "a.flac", "abc");
  EXPECT_TRUE(std::holds_alternative<fs_walk::InodeKey>(
      fs_walk::walk_dir_identity(root(), fs_walk::kWalkOpTimeout)));
  const auto missing = fs_walk::walk_dir_identity(root() / "gone/", fs_walk::kWalkOpTimeout);
  ASSERT_TRUE(std::holds_alternative<fs_walk::PathKey>(missing));
  EXPECT_EQ(fs_walk::debug_text(missing), "Path(" + (root() / "gone").native() + ")");

  auto size = fs_walk::file_len_bounded(root() / "a.flac", fs_walk::kWalkOpTimeout);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 3u);
  auto absent = fs_walk::file_len_bounded(root() / "b.flac", fs_walk::kWalkOpTimeout);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message,
            "metadata failed for " + (root() / "b.flac").native() + ": No such file or directory");
  EXPECT_TRUE(fs_walk::is_timed_out_text(io::timed_out_text(fs_walk::kWalkOpTimeout)));
  EXPECT_FALSE(fs_walk::is_timed_out_text("io worker disconnected"));
}

TEST(WalkIgnoreRules, table_of_paths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/m/Desktop.INI", true},
      {"/m/Thumbs.db", true},
      {"/m/Music.localized", true},
      {"/m/x/.AppleDouble/y.flac", true},
      {"/m/x/.DS_Store/y.flac", true},
      {"/m/.hidden.flac", true},
      {"/m/song.aifc", true},
      {"/m/song", true},
      {"/m/song.", true},
      {"/m/a.flac.mp3", true},
      {"/m/cover.jpg", true},
      {"/m/song.FLAC", false},
      {"/m/song.Opus", false},
      {"/m/a.aif", false},
      {"/m/x\\.AppleDouble\\y.flac", false},
      {"/m/.", true},
      {std::string("/m/\xFF.flac"), false},
      {std::string("/m/song.\xFF"), true},
  };
  for (const auto& [path, ignored] : cases) {
    EXPECT_EQ(is_walk_ignored_path(path), ignored) << path;
    // The walk asks the extension and artefact rules itself first and the rest here: for a
    // file they let through, the answer is the same.
    const std::filesystem::path file(path);
    const auto extension = corvane::local::scanner::format::extension_text(file);
    if (!extension || is_double_extension_artifact(file)) continue;
    const std::string lowered = corvane::ascii::lower(*extension);
    if (std::find(WALK_AUDIO_EXTENSIONS.begin(), WALK_AUDIO_EXTENSIONS.end(), lowered) == WALK_AUDIO_EXTENSIONS.end()) {
      continue;
    }
    EXPECT_EQ(is_walk_ignored_audio_path(file, corvane::local::paths::storage_path_string(file)), ignored) << path;
  }
}

TEST(WalkIgnoreRules, double_extension_artefacts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"track.flac.mp3", true},  {"mix.mp3 copy.flac", true}, {"song.wav_converted.m4a", true},
      {"demo_mp3_rip.mp3", true}, {"TRACK.FLAC.MP3", true},  {"track.mp3", false},
      {"alac.m4a", false},        {"mp3 mix.flac", false},   {std::string("a\xFF.flac.mp3"), false},
      {"x_flac_.flac", true},     {"a.flac_b.mp3", true},    {"a_flac", false},
      {"mp3.flac", false},        {"a.aiff.wav", true},      {"a.aif f.wav", true},
  };
  for (const auto& [name, artefact] : cases) {
    EXPECT_EQ(is_double_extension_artifact("/m/" + name), artefact) << name;
  }
}

TEST(ScanPendingWatchdog, latches_once_after_eight_stagnant_polls) {
  ScanSession session;
  loop_detect::ScanPendingWatchdog watchdog(session, 10);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(watchdog.observe(10)) << i;
  EXPECT_TRUE(watchdog.observe(10));
  EXPECT_FALSE(watchdog.observe(10));
  EXPECT_EQ(io::scan_loop_detected_count(session), 1u);
}

TEST(ScanPendingWatchdog, a_new_low_or_zero_restarts_the_count) {
  ScanSession session;
  loop_detect::ScanPendingWatchdog watchdog(session, 10);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(watchdog.observe(10));
  EXPECT_FALSE(watchdog.observe(9));  // new low
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(watchdog.observe(9));
  EXPECT_FALSE(watchdog.observe(0));  // resets without latching
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(watchdog.observe(9));
  EXPECT_TRUE(watchdog.observe(9));
}

}  // namespace
}  // namespace corvane::local::scanner
