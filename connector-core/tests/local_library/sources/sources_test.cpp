#include "local_library/sources/sources.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/siphash.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/sources/active_source_state.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "remote/backend_registration.hpp"
#include "local_library/local_library_test_support.hpp"

namespace corvane::sources {
namespace {

using local_library_test::DataDirTest;

class SourcesFileTest : public DataDirTest {};

LibrarySource source(std::string id, std::string path) {
  LibrarySource s;
  s.id = std::move(id);
  s.path = std::move(path);
  s.label = "L";
  return s;
}

TEST_F(SourcesFileTest, missing_file_reads_empty_and_refresh_creates_nothing) {
  auto list = read_sources_json();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  auto changed = refresh_source_mount_status();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0u);
  EXPECT_FALSE(std::filesystem::exists(sources_file()));
  EXPECT_FALSE(sources_json_content_hash());
}

TEST_F(SourcesFileTest, file_format_keeps_key_order_and_leaves_absent_fields_out) {
  LibrarySource full = source("a", "/m");
  full.smb_server = "nas1";
  full.smb_share = "Music";
  full.last_walk_folder_mtime = 17;
  ASSERT_TRUE(write_sources_json_inner({full, source("b", "/n")}, SourcesWriteIntent::Normal));
  EXPECT_EQ(read_text(sources_file()),
            "{\n  \"sources\": [\n    {\n      \"id\": \"a\",\n      \"path\": \"/m\",\n      \"label\": \"L\",\n"
            "      \"status\": \"online\",\n      \"smb_server\": \"nas1\",\n      \"smb_share\": \"Music\",\n"
            "      \"last_walk_folder_mtime\": 17\n    },\n    {\n      \"id\": \"b\",\n      \"path\": \"/n\",\n"
            "      \"label\": \"L\",\n      \"status\": \"online\"\n    }\n  ]\n}");
  const std::string first = read_text(sources_file());
  ASSERT_TRUE(write_sources_json_inner({full, source("b", "/n")}, SourcesWriteIntent::Normal));
  EXPECT_EQ(read_text(sources_file()), first);
}

TEST_F(SourcesFileTest, reading_applies_defaults_drops_unknown_keys_and_rejects_bad_records) {
  write_text(sources_file(),
             R"({"sources":[{"id":"a","path":"/m","label":"x","smb_mac":null,"extra":1}],"other":true})");
  auto list = read_sources_json();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ((*list)[0].status, "online");
  EXPECT_FALSE((*list)[0].smb_mac);
  ASSERT_TRUE(write_sources_json_inner(*list, SourcesWriteIntent::Normal));
  EXPECT_EQ(read_text(sources_file()).find("extra"), std::string::npos);
  EXPECT_EQ(read_text(sources_file()).find("smb_mac"), std::string::npos);

  struct Case {
    const char* text;
    const char* contains;
  };
  for (const Case& bad : {Case{R"({"sources":[{"id":"a","path":"/m"}]})", "label"},
                          Case{R"({"sources":[{"id":"a","id":"b","path":"/m","label":"x"}]})", "invalid JSON"},
                          Case{R"({"sources":[{"id":"a","path":"/m","label":"x","last_walk_folder_mtime":1.5}]})",
                               "last_walk_folder_mtime"},
                          Case{R"({"sources":[{"id":"a","path":"/m","label":"x","status":3}]})", "status"}}) {
    write_text(sources_file(), bad.text);
    auto failed = read_sources_json();
    ASSERT_FALSE(failed) << bad.text;
    EXPECT_TRUE(failed.error().message.starts_with("parse library_sources.json: ")) << failed.error().message;
    EXPECT_NE(failed.error().message.find(bad.contains), std::string::npos) << failed.error().message;
  }
}

TEST_F(SourcesFileTest, empty_list_is_refused_for_normal_writes_only) {
  ASSERT_TRUE(write_sources_json_inner({source("a", "/m")}, SourcesWriteIntent::Normal));
  const std::string before = read_text(sources_file());
  auto refused = write_sources_json_inner({}, SourcesWriteIntent::Normal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRefusedEmptyWriteText);
  EXPECT_EQ(read_text(sources_file()), before);
  for (SourcesWriteIntent intent : {SourcesWriteIntent::MutationMayEmpty, SourcesWriteIntent::ExplicitWipe}) {
    ASSERT_TRUE(write_sources_json_inner({source("a", "/m")}, SourcesWriteIntent::Normal));
    ASSERT_TRUE(write_sources_json_inner({}, intent));
    EXPECT_EQ(read_text(sources_file()), "{\n  \"sources\": []\n}");
  }
}

// The peer registration's has_local_library: one source is a library already.
TEST_F(SourcesFileTest, one_source_is_a_local_library_and_none_or_a_damaged_list_is_not) {
  EXPECT_FALSE(tunnel::has_local_library()) << "no file";
  ASSERT_TRUE(write_sources_json_inner({source("a", "/m")}, SourcesWriteIntent::Normal));
  EXPECT_TRUE(tunnel::has_local_library()) << "exactly one source";
  ASSERT_TRUE(write_sources_json_inner({}, SourcesWriteIntent::ExplicitWipe));
  EXPECT_FALSE(tunnel::has_local_library()) << "an empty list";
  write_text(sources_file(), "{ not json");
  EXPECT_FALSE(tunnel::has_local_library()) << "a list that does not parse";
}

TEST_F(SourcesFileTest, failed_read_stops_an_update_and_keeps_the_damaged_file) {
  write_text(sources_file(), "{not json");
  bool called = false;
  auto updated = update_sources_json("test", SourcesWriteIntent::Normal, [&](std::vector<LibrarySource>&) -> Result<bool> {
    called = true;
    return true;
  });
  EXPECT_FALSE(updated);
  EXPECT_FALSE(called);
  EXPECT_EQ(read_text(sources_file()), "{not json");
}

TEST_F(SourcesFileTest, concurrent_updates_from_two_processes_and_threads_lose_nothing) {
  ASSERT_TRUE(write_sources_json_inner({source("seed", "/seed")}, SourcesWriteIntent::Normal));
  auto add_many = [](const std::string& prefix) {
    for (int i = 0; i < 25; ++i) {
      auto done = update_sources_json("test", SourcesWriteIntent::Normal, [&](std::vector<LibrarySource>& list) -> Result<bool> {
        list.push_back(source(prefix + std::to_string(i), "/p/" + prefix + std::to_string(i)));
        return true;
      });
      if (!done) return false;
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(add_many("child") ? 0 : 1);
  std::thread other([&] { EXPECT_TRUE(add_many("thread")); });
  EXPECT_TRUE(add_many("parent"));
  other.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto list = read_sources_json();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 76u);
}

TEST_F(SourcesFileTest, refresh_marks_missing_folders_unmounted_and_readable_ones_online) {
  const auto present = make_dir("present");
  LibrarySource was_auth = source("a", present.string());
  was_auth.status = "auth_failed";
  LibrarySource gone = source("b", (root_ / "gone").string());
  LibrarySource fine = source("c", present.string());
  ASSERT_TRUE(write_sources_json_inner({was_auth, gone, fine}, SourcesWriteIntent::Normal));
  auto changed = refresh_source_mount_status();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2u);
  auto list = read_sources_json();
  EXPECT_EQ((*list)[0].status, "online");
  EXPECT_EQ((*list)[1].status, "unmounted");
  auto again = refresh_source_mount_status();
  EXPECT_EQ(*again, 0u);
}

TEST_F(SourcesFileTest, content_hash_is_siphash_of_length_framed_bytes_and_tracks_own_writes) {
  ASSERT_TRUE(write_sources_json_inner({source("a", "/m")}, SourcesWriteIntent::Normal));
  const std::string bytes = read_text(sources_file());
  EXPECT_EQ(sources_json_content_hash(), siphash::hash_length_prefixed(bytes));
  EXPECT_EQ(last_own_write_hash(), sources_json_content_hash());
}

class ActiveSourceStateTest : public DataDirTest, protected local_core_test::OwnEngineHandle {};

TEST_F(ActiveSourceStateTest, load_save_and_reset_follow_the_file) {
  auto empty = local_core_adapter::load_active_source_state();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->active_paths.empty());
  auto reset = local_core_adapter::reset_active_source_paths(core());
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().message.find("failed writing"), std::string::npos);

  std::filesystem::create_directories(data_ / "local-core");
  ASSERT_TRUE(local_core_adapter::save_active_source_state(core(), {{"/a", "/b"}}));
  EXPECT_EQ(read_text(data_ / "local-core/sources.json"), "{\n  \"active_paths\": [\n    \"/a\",\n    \"/b\"\n  ]\n}");
  // The same list again leaves the file as it is (no replacement: the same inode); another
  // list replaces it.
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat((data_ / "local-core/sources.json").c_str(), &info), 0);
    return info.st_ino;
  };
  const auto saved_inode = inode();
  ASSERT_TRUE(local_core_adapter::save_active_source_state(core(), {{"/a", "/b"}}));
  EXPECT_EQ(inode(), saved_inode);
  ASSERT_TRUE(local_core_adapter::save_active_source_state(core(), {{"/a"}}));
  EXPECT_NE(inode(), saved_inode);
  EXPECT_EQ(read_text(data_ / "local-core/sources.json"), "{\n  \"active_paths\": [\n    \"/a\"\n  ]\n}");
  write_text(data_ / "local-core/sources.json", R"({"active_paths":["/x"],"extra":1})");
  auto loaded = local_core_adapter::load_active_source_state();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->active_paths, std::vector<std::string>{"/x"});
  write_text(data_ / "local-core/sources.json", "{}");
  auto bad = local_core_adapter::load_active_source_state();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("failed parsing " + (data_ / "local-core/sources.json").string()));
  ASSERT_TRUE(local_core_adapter::reset_active_source_paths(core()));
  EXPECT_EQ(read_text(data_ / "local-core/sources.json"), "{\n  \"active_paths\": []\n}");
}

}  // namespace
}  // namespace corvane::sources
