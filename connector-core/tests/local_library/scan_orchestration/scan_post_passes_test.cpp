// What a scan does around and after its tag-read drain: the finalize checkpoints, the isolated
// clean-up passes, the retry passes and the stuck-job reclaim, the whole-library retry, the
// overlap drain, materialisation steps, the artwork drain and the fleet record.

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/freshness_lag.hpp"
#include "corvane-local/scanner/session.hpp"
#include "corvane-local/scanner/timing.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/scan_orchestration/scan_cleanup_passes.hpp"
#include "local_library/scan_orchestration/scan_finalize.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "local_library/scan_orchestration/scan_guards.hpp"
#include "local_library/scan_orchestration/scan_materialize.hpp"
#include "local_library/scan_orchestration/scan_recovery.hpp"
#include "support/discovery_log_capture.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_adapter {
namespace {

using namespace std::chrono_literals;
using local_core_test::LocalCoreTest;

TEST(CleanupPasses, a_failing_pass_is_logged_with_its_text_and_the_next_runs) {
  const auto log = discovery_test::watch_text_log();
  struct Case {
    std::function<void()> pass;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw std::string("owned text"); }, "owned text"},
      {[] { throw "static text"; }, "static text"},
      {[] { throw 42; }, "non-string panic payload"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "pass_" + std::to_string(index++);
    bool next_ran = false;
    run_post_scan_cleanup_pass(name, c.pass);
    run_post_scan_cleanup_pass("next", [&] { next_ran = true; });
    EXPECT_TRUE(next_ran) << name;
    EXPECT_EQ(log.lines_with("[local-core] post-scan cleanup pass " + name + " panicked, skipping: " + c.text).size(), 1u)
        << name;
  }
}

TEST(ScanFleetMetrics, the_last_scan_is_kept_and_read_back) {
  scan_fleet_metrics::LastScanFleetMetrics record;
  EXPECT_EQ(scan_fleet_metrics::scan_fleet_metrics_json(scan_fleet_metrics::last_scan_fleet_metrics(record)).dump(),
            R"({"albums_with_zero_present_tracks":0,"recorded":false,"scan_loop_detected_count":0,)"
            R"("scan_parallel_workers":0,"scan_post_scan_gated_unstable":false,"scan_reconciliation_delta":0,)"
            R"("scan_set_aside_count":0,"scan_write_guard_held_ms_max":0})");
  scan_fleet_metrics::record_scan_fleet_metrics(record, false, -2, 4, 3, 120, 1, 5);
  scan_fleet_metrics::record_scan_fleet_metrics(record, false, 0, 8, 0, 7, 0, 1);
  const auto last = scan_fleet_metrics::last_scan_fleet_metrics(record);
  EXPECT_TRUE(last.recorded);
  EXPECT_EQ(last.scan_parallel_workers, 8u);
  EXPECT_EQ(last.scan_reconciliation_delta, 0);
  EXPECT_EQ(last.albums_with_zero_present_tracks, 1u);
}

class ScanPostPassesTest : public LocalCoreTest {
 protected:
  void SetUp() override {
    LocalCoreTest::SetUp();
    local::scanner::clear_scan_cancel(*core_->scan_session);
    auto opened = local_core(core());
    ASSERT_TRUE(opened) << opened.error().message;
    engine_ = *opened;
    std::filesystem::create_directories(root_ / "Music");
    auto folder = engine_->add_folder(root_ / "Music");
    ASSERT_TRUE(folder) << folder.error().message;
    folder_id_ = folder->id;
    guards_ = scan_supervisor::ScanOrchestrationGuards::start(*engine_, core_->scan_stalls);
  }
  void TearDown() override {
    guards_.reset();
    engine_.reset();
    local::scanner::clear_scan_cancel(*core_->scan_session);
    LocalCoreTest::TearDown();
  }
  std::int64_t scalar(const std::string& sql) {
    auto value = engine_->read_connection()->query_one<std::int64_t>(sql);
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }
  void exec(const std::string& sql) {
    auto done = engine_->with_write_connection([&](sqlite::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(done) << done.error().message;
  }

  std::size_t log_lines_containing(std::string_view text) const { return log_.lines_with(text).size(); }

  discovery_test::LogWatch log_ = discovery_test::watch_text_log();
  SharedLibrary engine_;
  std::int64_t folder_id_ = 0;
  std::unique_ptr<scan_supervisor::ScanOrchestrationGuards> guards_;
};

TEST_F(ScanPostPassesTest, finalize_checkpoints_report_each_stage_and_a_cancel_ends_the_scan_once) {
  std::vector<nlohmann::json> payloads;
  ScanProgressSink sink([&](nlohmann::json payload) { payloads.push_back(std::move(payload)); });
  ScanClosing closing(core(), sink);
  FinalizeHeartbeatContext context;
  context.engine = engine_.get();
  context.scan_start = std::chrono::steady_clock::now();
  context.folder_ids = {folder_id_};
  context.sources_total = 2;
  context.walk_files_found = 0;
  for (std::string_view stage : {kFinalizeReconcilingTotals, kFinalizeCheckingAttentionItems}) {
    EXPECT_FALSE(finalize_heartbeat_or_bail(closing, context, stage).has_value());
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0]["phase"], "finalize");
  EXPECT_EQ(payloads[0]["finalize_stage"], "reconciling_totals");
  EXPECT_EQ(payloads[1]["finalize_stage"], "checking_attention_items");
  EXPECT_EQ(payloads[1]["source_index"], 2);
  EXPECT_EQ(payloads[1]["sources_total"], 2);
  EXPECT_FALSE(closing.terminal_emitted);

  // A cancel raised during a stage is seen at the next checkpoint.
  local::scanner::request_scan_cancel(*core_->scan_session);
  auto ended = finalize_heartbeat_or_bail(closing, context, kFinalizeCountingAlbums);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(*ended);
  EXPECT_TRUE((*ended)->orchestrator_degraded);
  EXPECT_EQ((*ended)->degraded_exit_reason, "cancelled during counting_albums");
  EXPECT_TRUE(closing.terminal_emitted);
  ASSERT_EQ(payloads.size(), 3u) << "the epilogue adds no second terminal";
  EXPECT_EQ(payloads[2]["phase"], "cancelled");
  EXPECT_EQ(payloads[2]["finalize_stage"], "counting_albums");
  EXPECT_EQ(payloads[2]["total_files"], 1) << "no walked files still show a total of 1";
  EXPECT_EQ(payloads[2]["terminal"], true);
  EXPECT_FALSE(local::scanner::scan_cancel_requested(*core_->scan_session)) << "a later scan is not cancelled by it";
}

TEST_F(ScanPostPassesTest, retry_passes_stand_down_on_force_finalize_and_still_count_their_time) {
  exec("INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, last_seen_at) "
       "VALUES ('/nowhere/a.flac', 'timeout', 'd', 'timeout', 'x', 'x')");
  guards_->force_finalize_flag()->store(true);
  const auto before = engine_->scan_session().timings.retry_pass_ns.load();
  run_refused_commit_retry_pass(*engine_, {folder_id_}, *guards_, 4);
  run_timeout_scan_skip_retry_pass(*engine_, {folder_id_}, *guards_, 4);
  run_tag_error_scan_skip_retry_pass(*engine_, {folder_id_}, *guards_, 4);
  EXPECT_GT(engine_->scan_session().timings.retry_pass_ns.load(), before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 1) << "nothing re-queued";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_jobs"), 0);
}

TEST_F(ScanPostPassesTest, stuck_running_jobs_are_reclaimed_only_after_the_minimum_age) {
  exec("INSERT INTO scan_jobs(folder_id, file_path, job_type, status) VALUES (" + std::to_string(folder_id_) +
       ", '/nowhere/a.flac', 'read_tags', 'running')");
  const auto generation = guards_->generation().current();
  const auto now = std::chrono::steady_clock::now();
  reclaim_stuck_scan_stragglers(*engine_, {folder_id_}, now - 14s, 15s, "parallel tag-read drain", *guards_, nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 1);
  EXPECT_EQ(guards_->generation().current(), generation);

  reclaim_stuck_scan_stragglers(*engine_, {folder_id_}, now - 16s, 15s, "parallel tag-read drain", *guards_, nullptr);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_jobs WHERE status = 'running'"), 0);
  EXPECT_GT(guards_->generation().current(), generation) << "results of the stalled generation are fenced off";
  EXPECT_FALSE(guards_->writer_abandon_flag()->load()) << "the writer may commit again";
  EXPECT_EQ(log_lines_containing("parallel tag-read drain: force-failed 1 stuck running job(s) after writer yield"), 1u);
}

TEST_F(ScanPostPassesTest, whole_library_retry_with_nothing_to_retry_drains_nothing) {
  std::vector<nlohmann::json> progress;
  auto report = run_bulk_scan_skip_retry_drain(core(),
                                               [&](const nlohmann::json& payload) { progress.push_back(payload); });
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(bulk_scan_skip_retry_report_json(*report).dump(),
            R"({"albums_after":0,"drain_errors":0,"drain_processed":0,"relinked_n":0,"tag_error_retried":0,)"
            R"("timeout_retried":0,"total_retried":0})");
  EXPECT_TRUE(progress.empty());
  auto nothing = drain_read_tags_for_bulk_retry(*engine_, {});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST_F(ScanPostPassesTest, the_overlap_drain_starts_once_for_the_first_folder_with_queued_reads) {
  OverlapTagReadDrain overlap;
  overlap.ensure_started(*engine_, folder_id_, 0, 4, *guards_);
  EXPECT_FALSE(overlap.started()) << "no queued reads";
  overlap.ensure_started(*engine_, folder_id_, 5, 0, *guards_);
  EXPECT_FALSE(overlap.started()) << "no workers";
  overlap.register_folder(folder_id_);
  overlap.ensure_started(*engine_, folder_id_, 5, 2, *guards_);
  ASSERT_TRUE(overlap.started());
  auto* first = overlap.handle();
  overlap.ensure_started(*engine_, folder_id_ + 1, 9, 2, *guards_);
  EXPECT_EQ(overlap.handle(), first);
  EXPECT_EQ(log_lines_containing("overlap drain started after folder_id="), 1u);
  overlap.stop_and_join(5s);
  EXPECT_EQ(overlap.handle(), nullptr);
}

TEST_F(ScanPostPassesTest, materialising_nothing_signals_nothing_but_empties_the_lag_queue) {
  sink().clear();
  auto& lag = engine_->inner()->freshness_lag;
  lag.note_file_discovered(77, "/music/a.flac");
  ASSERT_TRUE(lag.note_album_visible(77));
  try_incremental_materialize_and_local_art(core(), *engine_, {folder_id_}, "overlap_tag_read");
  EXPECT_TRUE(lag.drain_events().empty());
  EXPECT_EQ(run_orchestrator_degraded_materialization_repair(core(), *engine_, {folder_id_}, *guards_, "force-finalize requested"),
            0u);
  EXPECT_TRUE(sink().payloads_of("local-core:catalog-changed").empty());
}

TEST_F(ScanPostPassesTest, the_artwork_drain_stands_aside_while_a_scan_holds_the_lock) {
  {
    auto held = local::db::scan_lock::DbScanLock::acquire_exclusive(local_core_db_path(), 1000ms);
    ASSERT_TRUE(held) << held.error().message;
    run_auxiliary_artwork_drain(core(), "post-scan", "post_scan_artwork_drain");
  }
  EXPECT_EQ(log_lines_containing("[local-core] post-scan artwork drain skipped \u2014 scan lock still held"), 1u);
  run_auxiliary_artwork_drain(core(), "post-scan", "post_scan_artwork_drain");
  EXPECT_EQ(log_lines_containing("post-scan artwork drain: processed="), 0u) << "nothing to drain, nothing logged";
}

TEST_F(ScanPostPassesTest, orphan_cleanup_removes_unreferenced_rows_unless_a_reset_has_priority) {
  // The write side lays the stable-id table.
  auto initialized = local_library::commands::ensure_library_write_initialized(core());
  ASSERT_TRUE(initialized) << initialized.error().message;
  exec("INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (900, 'Nobody', 'nobody', 'x', 'x');"
       "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
       "VALUES (900, 'Empty', 'empty', 900, 'x', 'x');"
       "INSERT INTO stable_ids(stable_id, entity_type, row_id, fingerprint, created_at) "
       "VALUES ('local:album:x', 'album', 900, 'x', 0)");
  local_library::catalog_reset_priority::signal_catalog_reset_priority(core());
  auto parked = local_library::bounded_writer::run_orphan_catalog_cleanup(core());
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().message, "parked for catalog reset");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM albums WHERE id = 900"), 1);
  local_library::catalog_reset_priority::clear_catalog_reset_priority(core());

  auto cleaned = local_library::bounded_writer::run_orphan_catalog_cleanup(core());
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  EXPECT_EQ(cleaned->albums_removed, 1);
  EXPECT_EQ(cleaned->artists_removed, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM albums WHERE id = 900"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM artists WHERE id = 900"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stable_ids WHERE row_id = 900"), 0);
  EXPECT_EQ(local_library::bounded_writer::catalog_writer_queue_diagnostic_snapshot(
                core())["entries"]
                .size(),
            0u);
}

TEST_F(ScanPostPassesTest, the_passes_skip_only_while_nothing_they_read_changed_since_they_last_ran) {
  auto initialized = local_library::commands::ensure_library_write_initialized(core());
  ASSERT_TRUE(initialized) << initialized.error().message;
  const CleanupInputs unchanged{.files_unchanged = true};
  auto run = [&](const CleanupInputs& inputs, const std::vector<std::int64_t>& scope = {}) {
    return run_post_scan_cleanup_passes(core(), *engine_, scope, inputs).skipped;
  };
  EXPECT_FALSE(run(unchanged)) << "nothing recorded yet";
  EXPECT_TRUE(run(unchanged));
  EXPECT_FALSE(run({})) << "the scan changed files";
  EXPECT_FALSE(run(unchanged, {1, 2})) << "other albums in scope";
  EXPECT_TRUE(run(unchanged, {1, 2}));
  EXPECT_FALSE(run(unchanged, {2, 1}));
  EXPECT_FALSE(run(unchanged));
  EXPECT_TRUE(run(unchanged));

  // Writes between two scans, as an edit, an enrichment or a file record would make them.
  // Orphan rows show the passes really ran: the orphan clean-up removes them.
  struct Case {
    const char* what;
    std::string sql;
    const char* gone;  // a count the passes bring to zero, or null
  };
  const Case cases[] = {
      {"an album and its artist written",
       "INSERT INTO artists(id, name, sort_name, created_at, updated_at) VALUES (900, 'N', 'n', 'x', 'x');"
       "INSERT INTO albums(id, title, sort_title, album_artist_id, created_at, updated_at) "
       "VALUES (900, 'E', 'e', 900, 'x', 'x')",
       "SELECT COUNT(*) FROM albums WHERE id = 900"},
      {"an artist written alone", "INSERT INTO artists(id, name, sort_name, created_at, updated_at) "
                                  "VALUES (901, 'M', 'm', 'x', 'x')",
       "SELECT COUNT(*) FROM artists WHERE id = 901"},
      {"a file row written", "INSERT INTO files(folder_id, absolute_path, relative_path, file_name, extension, size_bytes, "
                             "modified_at, status) VALUES (" + std::to_string(folder_id_) +
                                 ", '/m/a.flac', 'a.flac', 'a.flac', 'flac', 1, 'x', 'missing')",
       nullptr},
      {"a file row's status changed", "UPDATE files SET status = 'present' WHERE absolute_path = '/m/a.flac'", nullptr},
  };
  for (const Case& c : cases) {
    exec(c.sql);
    EXPECT_FALSE(run(unchanged)) << c.what;
    if (c.gone != nullptr) {
      EXPECT_EQ(scalar(c.gone), 0) << c.what;
      // The orphan clean-up's own deletes moved the catalogue on: one more run finds nothing to do.
      EXPECT_FALSE(run(unchanged)) << c.what;
    }
    EXPECT_TRUE(run(unchanged)) << c.what;
  }

  // Passes that could not complete leave nothing to skip by.
  local_library::catalog_reset_priority::signal_catalog_reset_priority(core());
  exec("DELETE FROM files WHERE absolute_path = '/m/a.flac'");
  EXPECT_FALSE(run(unchanged));
  EXPECT_FALSE(run(unchanged)) << "the parked orphan clean-up did not complete";
  local_library::catalog_reset_priority::clear_catalog_reset_priority(core());
  EXPECT_FALSE(run(unchanged));
  EXPECT_TRUE(run(unchanged));
}

}  // namespace
}  // namespace corvane::local_core_adapter
