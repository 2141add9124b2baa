// The boot catalogue scan: which registered sources count as uncovered (reachable, not walked
// to a current end, not backed off, nothing present under their folder), and the trigger's
// budget, its in-flight guard and the task that walks the uncovered sources once.

#include "local_library/upkeep/boot_catalog_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane-local/db/scan_lock.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/music_tree_test_support.hpp"
#include "local_library/sources/source_walk_state.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_library::boot_catalog_scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sources::LibrarySource source(const std::string& id, const std::string& path, const std::string& status = "online") {
  sources::LibrarySource made;
  made.id = id;
  made.path = path;
  made.label = id;
  made.status = status;
  return made;
}

// A catalogue of only the columns the coverage count reads.
sqlite::Database files_table(const std::vector<std::pair<std::string, std::string>>& files) {
  auto db = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(db->exec("CREATE TABLE files (id INTEGER PRIMARY KEY, absolute_path TEXT, status TEXT)").ok());
  for (const auto& [path, status] : files) {
    EXPECT_TRUE(db->execute("INSERT INTO files (absolute_path, status) VALUES (?1, ?2)", path, status).ok());
  }
  return std::move(*db);
}

std::vector<std::string> ids_of(const std::vector<scan_orchestration::ScanSource>& list) {
  std::vector<std::string> ids;
  for (const auto& entry : list) {
    EXPECT_FALSE(entry.scan_path.has_value()) << entry.id;
    ids.push_back(entry.id);
  }
  return ids;
}

TEST(BootCatalogScanCoverage, only_reachable_sources_without_a_current_walk_a_backoff_or_present_files_are_uncovered) {
  auto db = files_table({{"/m/covered/a.flac", "present"},
                         {"/m/slashed/a.flac", "present"},
                         {"/m/gone/a.flac", "missing"},
                         {"/m/prefix_sibling/a.flac", "present"}});
  const fs::path walked = fs::temp_directory_path() / ("boot-scan-walked-" + std::to_string(::getpid()));
  fs::create_directories(walked);
  auto walked_empty = source("walked", walked.string());
  walked_empty.last_walk_outcome = "empty";
  walked_empty.last_walk_folder_mtime = source_walk_state::folder_mtime_epoch_secs(walked.string());
  ASSERT_TRUE(walked_empty.last_walk_folder_mtime.has_value());
  scan_storage_stall::SessionStalls stalls;
  for (int i = 0; i < 10 && !scan_storage_stall::source_backoff_active(stalls, "stalled"); ++i) {
    scan_storage_stall::record_source_stall(stalls, "stalled", "/m/stalled");
  }
  ASSERT_TRUE(scan_storage_stall::source_backoff_active(stalls, "stalled"));
  const std::vector<sources::LibrarySource> list = {
      source("covered", "/m/covered"),
      source("slashed", "/m/slashed///"),
      source("gone", "/m/gone"),
      source("prefix", "/m/prefix"),
      source("offline", "/m/new", "offline"),
      source("auth_failed", "/m/new", "auth_failed"),
      source("unmounted", "/m/new", "unmounted"),
      source("stalled", "/m/stalled"),
      walked_empty,
      source("fresh", "/m/new", ""),
  };
  const auto text_log = discovery_test::watch_text_log();
  EXPECT_EQ(ids_of(uncovered_scan_sources_from_registry(stalls, db, list)),
            (std::vector<std::string>{"gone", "prefix", "fresh"}));
  EXPECT_EQ(text_log.lines_with("[boot-scan] skip source walked \u2014 completed walk current outcome=Some(\"empty\")").size(),
            1u);
  fs::remove_all(walked);

  // A source whose count fails is walked rather than forgotten; the error names the path as given.
  auto no_files = sqlite::Database::open(":memory:", sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(no_files.ok());
  EXPECT_EQ(ids_of(uncovered_scan_sources_from_registry(stalls, *no_files, {source("covered", "/m/covered")})),
            std::vector<std::string>{"covered"});
  const auto failed = count_present_files_for_source_prefix(*no_files, "/m/covered//");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("count source files failed for /m/covered//: ")) << failed.error().message;
}

class BootCatalogScanTest : public local_core_test::MusicTreeTest {
 protected:
  // The task the trigger started has ended.
  bool wait_until_idle() {
    for (int i = 0; i < 6000 && core_->boot_scan_in_flight.load(); ++i) std::this_thread::sleep_for(10ms);
    return !core_->boot_scan_in_flight.load() &&
           scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60));
  }
};

TEST_F(BootCatalogScanTest, the_trigger_walks_uncovered_sources_once_and_spends_its_budget_of_two) {
  fs::create_directories(source_path("silent"));
  register_sources({source("silent", source_path("silent"))});
  const auto text_log = discovery_test::watch_text_log();
  const auto events = discovery_test::watch_diagnostic_log();

  // A trigger while a boot scan runs starts no task, and spends a unit all the same.
  const std::size_t tasks_before = core_->tasks.unjoined_count();
  core_->boot_scan_in_flight.store(true);
  spawn_boot_catalog_scan_if_needed(core_);
  EXPECT_EQ(core_->tasks.unjoined_count(), tasks_before);
  EXPECT_TRUE(core_->boot_scan_in_flight.load());
  core_->boot_scan_in_flight.store(false);

  // The second walks the never-walked source and clears the flag when it ends.
  spawn_boot_catalog_scan_if_needed(core_);
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(text_log.lines_with("[boot-scan] 1 registered source(s) need catalog walk \u2014 starting scan").size(), 1u);
  EXPECT_EQ(events.lines_with("Boot catalog scan: 1 source(s) with zero catalog coverage").size(), 1u);
  EXPECT_EQ(runs_of("silent"), 1);

  // The budget is spent: a third trigger starts nothing, even with a source left uncovered.
  fs::create_directories(source_path("later"));
  register_sources({source("silent", source_path("silent")), source("later", source_path("later"))});
  const std::size_t tasks_after = core_->tasks.unjoined_count();
  spawn_boot_catalog_scan_if_needed(core_);
  EXPECT_EQ(text_log.lines_with("[boot-scan] skipped \u2014 per-process trigger budget exhausted (2)").size(), 1u);
  EXPECT_EQ(core_->tasks.unjoined_count(), tasks_after);
  EXPECT_FALSE(core_->boot_scan_in_flight.load());
}

TEST_F(BootCatalogScanTest, the_task_collects_nothing_while_a_scan_runs_and_walks_nothing_when_all_are_covered) {
  fs::create_directories(source_path("silent"));
  register_sources({source("silent", source_path("silent"))});
  const auto text_log = discovery_test::watch_text_log();
  {
    auto scan = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_adapter::local_core_db_path());
    ASSERT_TRUE(scan.ok()) << scan.error().message;
    run_boot_catalog_scan(core_);
  }
  EXPECT_TRUE(text_log.lines_with("[boot-scan] ").empty()) << text_log.lines_with("[boot-scan] ").front();
  EXPECT_EQ(runs_of("silent"), 0);
  EXPECT_FALSE(core_->boot_scan_in_flight.load());

  // Walked once to an empty end and unchanged since: covered, so nothing is walked again.
  scan({"silent"});
  run_boot_catalog_scan(core_);
  EXPECT_EQ(text_log.lines_with("[boot-scan] skip source silent \u2014 completed walk current outcome=Some(\"empty\")").size(),
            1u);
  EXPECT_TRUE(text_log.lines_with("need catalog walk").empty());
  EXPECT_EQ(runs_of("silent"), 1);
}

}  // namespace
}  // namespace corvane::local_library::boot_catalog_scan
