// The catalogue's version and diff over a scanned catalogue and a hand-written change log, and
// the library health answer in its states.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local_library/commands/catalog_info_commands.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "local_library/writes/change_log.hpp"
#include "scanned_catalog_fixture.hpp"

namespace corvane::local_library::test {
namespace {

using nlohmann::json;

class CatalogInfoCommandsTest : public ScannedCatalogTest {
 protected:
  // Replaces the change log with one row per op, numbered from `first`.
  void write_log(std::int64_t first, const std::vector<std::string>& ops) {
    auto db = writable();
    ASSERT_TRUE(db.exec("BEGIN; DELETE FROM catalog_changes").ok());
    std::int64_t version = first;
    for (const auto& op : ops) {
      ASSERT_TRUE(db.execute("INSERT INTO catalog_changes(version, entity_type, stable_id, op, at) "
                             "VALUES(?1, 'album', ?2, ?3, 1700000000)",
                             version, "local:album:" + std::to_string(version), op)
                      .ok());
      ++version;
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());
  }
  static std::vector<std::int64_t> versions(const json& list) {
    std::vector<std::int64_t> out;
    for (const auto& item : list) out.push_back(item["version"].get<std::int64_t>());
    return out;
  }
};

TEST_F(CatalogInfoCommandsTest, version_follows_the_scan_and_the_diff_names_every_change_since_a_version) {
  auto fresh = commands::local_library_get_version(core());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  put(root_ / "Music" / "A" / "1.flac", track_tags("One", "Artist", "Album A", 1));
  scan_folder(root_ / "Music");
  // The first change lies above the fresh catalogue's version: a client holding that version
  // cannot be told "nothing new" and reloads.
  auto first = commands::local_library_get_diff(core(),
                                                (*fresh)["version"].get<std::int64_t>());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["fullResync"], true);
  EXPECT_GT(count("SELECT MIN(version) FROM catalog_changes"), (*fresh)["version"].get<std::int64_t>());

  auto before = commands::local_library_get_version(core());
  ASSERT_TRUE(before.ok());
  put(root_ / "Music" / "B" / "1.flac", track_tags("Uno", "Other Artist", "Album B", 1));
  scan_folder(root_ / "Music");
  auto after = commands::local_library_get_version(core());
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_GT((*after)["version"].get<std::int64_t>(), (*before)["version"].get<std::int64_t>());
  EXPECT_EQ((*after)["version"], count("SELECT MAX(version) FROM catalog_changes"));

  auto diff = commands::local_library_get_diff(core(),
                                               (*before)["version"].get<std::int64_t>());
  ASSERT_TRUE(diff.ok()) << diff.error().message;
  EXPECT_FALSE(diff->contains("fullResync"));
  EXPECT_EQ((*diff)["version"], (*after)["version"]);
  std::set<std::string> added_types;
  for (const auto& item : (*diff)["added"]) added_types.insert(item["entityType"].get<std::string>());
  EXPECT_EQ(added_types, (std::set<std::string>{"album", "artist", "track"})) << diff->dump();
  const std::string album_id = album_stable_id("Album B");
  bool named = false;
  for (const auto& item : (*diff)["added"]) named = named || item["id"] == album_id;
  for (const auto& item : (*diff)["updated"]) named = named || item["id"] == album_id;
  EXPECT_TRUE(named) << diff->dump();

  // A bump without a change row raises the version; a client holding it sees nothing new.
  {
    auto db = writable();
    ASSERT_TRUE(commands::bump_catalog_version(db).ok());
  }
  auto bumped = commands::local_library_get_version(core());
  ASSERT_TRUE(bumped.ok());
  EXPECT_EQ((*bumped)["version"], (*after)["version"].get<std::int64_t>() + 1);
  auto current = commands::local_library_get_diff(core(),
                                                  (*bumped)["version"].get<std::int64_t>());
  ASSERT_TRUE(current.ok());
  EXPECT_TRUE((*current)["added"].empty() && (*current)["updated"].empty() && (*current)["removed"].empty());
}

TEST_F(CatalogInfoCommandsTest, diff_answers_by_the_oldest_kept_change) {
  // Empty log: without a version a full resync, with any version three empty lists.
  write_log(1, {});
  auto unversioned = commands::local_library_get_diff(core(), std::nullopt);
  ASSERT_TRUE(unversioned.ok()) << unversioned.error().message;
  EXPECT_EQ((*unversioned)["fullResync"], true);
  auto empty = commands::local_library_get_diff(core(), 42);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->contains("fullResync"));
  EXPECT_TRUE((*empty)["added"].empty());

  write_log(5, {"insert", "update", "delete", "renamed", "insert"});  // versions 5..9
  struct Case {
    std::int64_t since;
    bool full;
    std::vector<std::int64_t> added, updated, removed;
  };
  const std::vector<Case> cases = {
      {3, true, {}, {}, {}},
      {4, true, {}, {}, {}},
      {5, false, {9}, {6, 8}, {7}},
      {7, false, {9}, {8}, {}},
      {9, false, {}, {}, {}},
      {20, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto diff = commands::local_library_get_diff(core(), c.since);
    ASSERT_TRUE(diff.ok()) << c.since << ": " << diff.error().message;
    EXPECT_EQ(diff->contains("fullResync"), c.full) << c.since;
    EXPECT_EQ(versions((*diff)["added"]), c.added) << c.since;
    EXPECT_EQ(versions((*diff)["updated"]), c.updated) << c.since;
    EXPECT_EQ(versions((*diff)["removed"]), c.removed) << c.since;
  }
  auto item = commands::local_library_get_diff(core(), 8);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ((*item)["added"][0], (json{{"at", 1700000000}, {"entityType", "album"}, {"id", "local:album:9"},
                                       {"op", "insert"}, {"version", 9}}));
}

TEST_F(CatalogInfoCommandsTest, a_diff_request_trims_the_log_to_its_newest_ten_thousand) {
  write_log(1, std::vector<std::string>(10'005, "update"));
  auto diff = commands::local_library_get_diff(core(), 3);
  ASSERT_TRUE(diff.ok()) << diff.error().message;
  EXPECT_EQ((*diff)["fullResync"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM catalog_changes"), 10'000);
  EXPECT_EQ(count("SELECT MIN(version) FROM catalog_changes"), 6);
  auto kept = commands::local_library_get_diff(core(), 10'000);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(versions((*kept)["updated"]), (std::vector<std::int64_t>{10'001, 10'002, 10'003, 10'004, 10'005}));
}

TEST_F(CatalogInfoCommandsTest, health_answers_the_stored_verdict_softened_only_during_a_scan) {
  auto fresh = commands::local_library_get_health_status(core());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ((*fresh)["status"], "unknown");
  EXPECT_TRUE((*fresh)["message"].is_null());
  EXPECT_TRUE((*fresh)["lastRunAt"].is_null());
  EXPECT_EQ((*fresh)["mappedLegacyCount"], 0);
  EXPECT_EQ((*fresh)["albumsWithZeroPresentTracks"], 0);
  EXPECT_EQ((*fresh)["empty_source_labels"], json::array());
  EXPECT_EQ((*fresh)["session_backoff_active"], false);
  for (const char* key : {"migrationPending", "rebuilding", "code"}) EXPECT_FALSE(fresh->contains(key)) << key;

  struct Case {
    std::string stored;
    bool scanning;
    std::string answered;
  };
  const std::vector<Case> cases = {
      {"degraded", true, "ok"},  {"failed", true, "ok"},         {"degraded", false, "degraded"},
      {"Degraded", true, "Degraded"}, {"failed ", true, "failed "},
  };
  for (const Case& c : cases) {
    {
      auto db = writable();
      ASSERT_TRUE(db.execute("UPDATE local_library_health SET status = ?1, message = 'm', last_run_at = 7 WHERE id = 1",
                             c.stored)
                      .ok());
    }
    std::optional<scan_session::ScanSessionDepth> session;
    if (c.scanning) session.emplace(core());
    auto answer = commands::local_library_get_health_status(core());
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ((*answer)["status"], c.answered) << c.stored << " scanning=" << c.scanning;
    EXPECT_EQ((*answer)["lastRunAt"], 7);
  }

  ASSERT_GE(count("SELECT COUNT(*) FROM local_library_health"), 1);
  {
    auto db = writable();
    ASSERT_TRUE(db.exec("DELETE FROM local_library_health").ok());
  }
  auto missing = commands::local_library_get_health_status(core());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("health status read failed: ", 0), 0u) << missing.error().message;
}

TEST_F(CatalogInfoCommandsTest, health_counts_only_current_empty_walks_of_reachable_sources) {
  const fs::path empty_folder = root_ / "Empty";
  const fs::path gone_folder = root_ / "Gone";
  fs::create_directories(empty_folder);
  const auto mtime = source_walk_state::folder_mtime_epoch_secs(empty_folder.string());
  ASSERT_TRUE(mtime);
  auto source = [](std::string id, fs::path path, std::string status, std::optional<std::int64_t> walked) {
    sources::LibrarySource s;
    s.id = id;
    s.label = id;
    s.path = path.string();
    s.status = std::move(status);
    s.last_walk_outcome = "empty";
    s.last_walk_folder_mtime = walked;
    return s;
  };
  ASSERT_TRUE(sources::write_sources_json_inner(
                  {source("current", empty_folder, "online", mtime), source("offline", empty_folder, "offline", mtime),
                   source("untimed", empty_folder, "online", std::nullopt),
                   source("unreadable", gone_folder, "online", 12345)},
                  sources::SourcesWriteIntent::Normal)
                  .ok());
  auto answer = commands::local_library_get_health_status(core());
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*answer)["empty_source_labels"], (json{"current", "unreadable"}));
  EXPECT_EQ((*answer)["empty_sources_count"], 2);
}

}  // namespace
}  // namespace corvane::local_library::test
