// The library folder commands on real folders and a real sources file: choosing the library
// folders (ids and share fields kept, links resolved, duplicates and system roots refused,
// unresolvable folders skipped), the bounded listing probe and the wake of a source.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/startup_timing.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/sources/library_paths_command.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/sources/source_canonicalize.hpp"
#include "local_library/sources/source_access_commands.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/local_library_test_support.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::local_library {
namespace {

namespace fs = std::filesystem;
using local_library_test::make_source;

class LibraryFolderCommandsTest : public local_library_test::DataDirTest, protected local_core_test::OwnEngineHandle {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    music_ = fs::canonical(make_dir("Music"));
    jazz_ = fs::canonical(make_dir("Jazz"));
  }
  std::vector<fs::path> roots() {
    auto locked = state_->lock();
    return locked.value()->canonical_jail_paths;
  }
  std::vector<sources::LibrarySource> stored() { return *sources::read_sources_json(); }

  std::shared_ptr<app_state_lock::AppStateLock> state_;
  fs::path music_;
  fs::path jazz_;
};

TEST_F(LibraryFolderCommandsTest, chosen_folders_replace_the_list_keeping_what_is_known_of_each) {
  auto known = make_source("id-music", music_.string(), "My Music");
  known.status = "unmounted";
  known.smb_server = "nas";
  known.smb_share = "music";
  known.last_walk_at = "yesterday";
  ASSERT_TRUE(sources::write_sources_json_inner({known, make_source("id-old", "/gone", "Gone")},
                                                sources::SourcesWriteIntent::Normal)
                  .ok());
  fs::create_directory_symlink(jazz_, root_ / "jazz-link");

  ASSERT_TRUE(set_library_paths(*state_, {music_.string(), (root_ / "jazz-link").string(), music_.string() + "/",
                                          (root_ / "nowhere").string()})
                  .ok());
  const auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "id-music");
  EXPECT_EQ(list[0].label, "My Music");
  EXPECT_EQ(list[0].status, "online");
  EXPECT_EQ(list[0].smb_server, "nas");
  EXPECT_FALSE(list[0].last_walk_at.has_value());
  EXPECT_EQ(list[1].path, jazz_.string());
  EXPECT_EQ(list[1].label, "Jazz");
  EXPECT_EQ(list[1].id.size(), 36u);
  EXPECT_EQ(roots(), (std::vector<fs::path>{music_, jazz_}));

  // An empty list clears only the in-memory folders; unresolvable ones keep the file as it is.
  ASSERT_TRUE(set_library_paths(*state_, {}).ok());
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(stored().size(), 2u);
  ASSERT_TRUE(set_library_paths(*state_, {(root_ / "nowhere").string()}).ok());
  EXPECT_EQ(stored().size(), 2u);

  // The file system's root or a system folder is never a library folder.
  for (const char* system : {"/", "/etc", "/usr/"}) {
    EXPECT_FALSE(set_library_paths(*state_, {music_.string(), system}).ok()) << system;
    EXPECT_EQ(stored().size(), 2u);
  }
}

TEST_F(LibraryFolderCommandsTest, listing_probe_and_wake_of_a_source) {
  write_text(root_ / "file.txt", "x");
  const auto answer = source_access::check_sources_accessible(
      {music_.string(), (root_ / "file.txt").string(), (root_ / "nowhere").string(), music_.string()});
  EXPECT_EQ(answer, nlohmann::json({{music_.string(), true},
                                    {(root_ / "file.txt").string(), false},
                                    {(root_ / "nowhere").string(), false}}));
  EXPECT_EQ(source_access::check_sources_accessible({}), nlohmann::json::object());

  ASSERT_TRUE(sources::write_sources_json_inner({make_source("local", music_.string(), "Local Disk")},
                                                sources::SourcesWriteIntent::Normal)
                  .ok());
  auto unknown = source_access::attempt_wake_library_source(core(), "other");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown source other");
  auto local = source_access::attempt_wake_library_source(core(), "local");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message, "source Local Disk has no SMB server metadata — cannot wake");

  int granted = 0;
  EXPECT_TRUE(
      source_access::recheck_source_access(*core().warned_folders, [&] { ++granted; }));
  EXPECT_EQ(granted, 1);
}

TEST_F(LibraryFolderCommandsTest, canonical_sources_become_jail_roots_once_and_unresolvable_ones_pending) {
  namespace canon = source_canonicalize;
  canon::SourceCanonPhases phases;
  fs::create_directory_symlink(music_, root_ / "music-link");
  auto away = make_source("away", (root_ / "unmounted").string(), "Away");
  ASSERT_TRUE(sources::write_sources_json_inner({make_source("a", music_.string(), "A"),
                                                 make_source("b", (root_ / "music-link").string(), "B"), away},
                                                sources::SourcesWriteIntent::Normal)
                  .ok());
  const std::size_t rows_before = boot_e4_timing::phase_rows().size();
  canon::canonicalize_library_sources_for_jail(phases, *state_);
  EXPECT_EQ(roots(), std::vector<fs::path>{music_});
  // The start-up timings show each source's outcome and the whole pass.
  const auto rows = boot_e4_timing::phase_rows();
  using Row = std::pair<std::string, std::string>;
  std::vector<Row> recorded;
  for (std::size_t i = rows_before; i < rows.size(); ++i) {
    if (rows[i].name.starts_with("source_canonicalize")) recorded.emplace_back(rows[i].name, rows[i].detail.value_or(""));
  }
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0], Row("source_canonicalize_path", "id=a outcome=ready"));
  EXPECT_EQ(recorded[1], Row("source_canonicalize_path", "id=b outcome=ready"));
  EXPECT_EQ(recorded[2].first, "source_canonicalize_path");
  EXPECT_TRUE(recorded[2].second.starts_with("id=away outcome=pending reason=canonicalize failed: ")) << recorded[2].second;
  EXPECT_EQ(recorded[3], Row("source_canonicalize", "configured=3 canonicalized=2 pending=1"));
  EXPECT_EQ(canon::source_phase(phases, "a"), canon::SourceCanonPhase::Ready);
  EXPECT_EQ(canon::source_phase(phases, "away"), canon::SourceCanonPhase::Pending);
  EXPECT_FALSE(canon::source_phase(phases, "unknown").has_value());
  EXPECT_EQ(stored()[2].status, "pending");
  canon::wait_for_source_canonicalize(phases, {"a", "away", "unknown"});  // all settled: returns at once
}

}  // namespace
}  // namespace corvane::local_library
