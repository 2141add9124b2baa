// A library scan from the page: sources added and scanned through the command table, the
// progress events in order, one terminal per scan, refusals and cancel.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../corvane-local/tests/support/tag_fixtures.hpp"
#include "command_handler.hpp"
#include "routed_command.hpp"
#include "common/runtime.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/session.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "ipc/events.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_orchestrator.hpp"
#include "state/app_state.hpp"
#include "state/app_state_lock.hpp"
#include "support/library_engine_reset.hpp"
#include "playback/playback_areas.hpp"
#include "transport/transport_areas.hpp"
#include "registry/registry_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using routed_command::Answer;
using routed_command::Pending;

class ScanEvents final : public events::EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name != "local-core:scan-progress") return;
    std::lock_guard lock(mutex_);
    payloads_.push_back(nlohmann::json::parse(payload));
  }
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(payloads_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> payloads_;
};

bool is_closing(const nlohmann::json& payload) {
  const std::string phase = payload.value("phase", "");
  return phase == "error" || phase == "cancelled" || phase == "scan_refused" || phase == "scan_complete";
}

class LibraryScanCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-scan-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_SUPPORT_DIR", (root_ / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    test_support::reset_library_engine_state(*library_->core);
    local_core_adapter::set_event_handle(*library_->core, scan_events_);
    auto& timings = library_->core->scan_timings;
    timings.watch_period = 20ms;
    timings.scan_lock_wait = 500ms;
    runtime::Options options;
    options.worker_threads = 1;
    options.blocking_threads = 3;
    options.name = "scan-cmd-test";
    runtime_ = std::make_shared<runtime::Runtime>(options);
    state_ = state::new_state(corvane::registry::registry_without_listeners(), corvane::playback::playback_without_parts(), corvane::transport::transport_without_parts());
    music_ = root_ / "Music";
    make_tree(music_, 4, 10);
  }
  void TearDown() override {
    runtime_->shutdown(2000ms);
    // A finished scan may have started the enrichment worker on this test's catalogue: it stops
    // before the catalogue goes, not at process exit among objects already torn down.
    local_library::enrichment::stop_enrichment_worker_for_tests(*library_->core);
    test_support::reset_library_engine_state(*library_->core);
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // `albums` folders of `tracks` tagged FLAC files each.
  static void make_tree(const fs::path& root, int albums, int tracks) {
    for (int a = 0; a < albums; ++a) {
      const fs::path folder = root / ("Artist " + std::to_string(a)) / ("Album " + std::to_string(a));
      fs::create_directories(folder);
      for (int t = 1; t <= tracks; ++t) {
        local::testing::write_file(
            folder / (std::to_string(t) + " Track.flac"),
            local::testing::flac_file({"TITLE=Track " + std::to_string(t), "ARTIST=Artist " + std::to_string(a),
                                       "ALBUM=Album " + std::to_string(a), "ALBUMARTIST=Artist " + std::to_string(a),
                                       "TRACKNUMBER=" + std::to_string(t)},
                                      44100 * 3 + static_cast<std::uint64_t>(t)));
      }
    }
  }

  CommandContext context() const {
    CommandContext context;
    context.state = state_;
    context.runtime = runtime_;
    context.library = library_;
    return context;
  }

  Pending start(const std::string& name, const nlohmann::json& args) {
    return routed_command::start(name, args, context());
  }
  Answer call(const std::string& name, const nlohmann::json& args) { return start(name, args).wait(); }

  nlohmann::json add_music_source() {
    const Answer added = call("local_library_add_source", {{"input", {{"path", music_.string()}}}});
    EXPECT_TRUE(added.resolved) << added.value.dump();
    return added.value["source"];
  }
  nlohmann::json scan_args(const nlohmann::json& source) const {
    return {{"sources", nlohmann::json::array({{{"id", source["id"]}, {"path", source["path"]}}})}};
  }

  // Asks for a rescan of `source` while a look at the scan lock is in flight, and ends the look
  // once the rescan holds the scan slot (its scan then takes the lock, waiting as long as the
  // program does).
  Answer rescan_during_a_look_at_the_scan_lock(const nlohmann::json& source) {
    const fs::path catalogue = local_core_adapter::local_core_db_path();
    // An earlier scan left the lock file; without one a look holds nothing.
    if (!fs::exists(local::db::scan_lock::lock_file_path(catalogue))) return Answer{false, "no scan lock file"};
    library_->core->scan_timings.scan_lock_wait = local_core_adapter::ScanOrchestratorTimings{}.scan_lock_wait;
    std::promise<void> looking;
    std::promise<void> end_look;
    std::shared_future<void> look_ended = end_look.get_future().share();
    std::thread look([&] {
      (void)local::db::scan_lock::DbScanLock::is_scan_active(catalogue, [&] {
        looking.set_value();
        look_ended.wait();
      });
    });
    looking.get_future().wait();
    Pending rescan = start("local_library_rescan_source", {{"id", source["id"]}});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!rescan.answered() && !local_library::commands::scan_slot_held(*library_->core) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    end_look.set_value();
    look.join();
    return rescan.wait();
  }

  fs::path root_;
  fs::path music_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<app_state_lock::AppStateLock> state_;
  std::shared_ptr<local_library::LibraryRuntime> library_ = test_support::library_with_own_engine();
  std::shared_ptr<ScanEvents> scan_events_ = std::make_shared<ScanEvents>();
  ScanEvents& scan_events() { return *scan_events_; }
};

TEST_F(LibraryScanCommandsTest, a_scan_from_the_page_reports_its_phases_and_ends_once_with_matching_counts) {
  const nlohmann::json source = add_music_source();
  const Answer scanned = call("local_library_scan_sources", scan_args(source));
  ASSERT_TRUE(scanned.resolved) << scanned.value.dump();
  EXPECT_EQ(scanned.value["success"], true);
  EXPECT_EQ(scanned.value["source_count"], 1);
  EXPECT_EQ(scanned.value["total_tracks"], 40);
  EXPECT_EQ(scanned.value["files_new_or_changed"], 40);
  EXPECT_EQ(scanned.value["walk_outcome"], "walked");
  EXPECT_EQ(scanned.value["skipped_sources"], nlohmann::json::array());

  const std::vector<nlohmann::json> events = scan_events().take();
  std::vector<std::string> phases;
  int closing = 0;
  for (const auto& payload : events) {
    EXPECT_EQ(payload["contract_version"], 1) << payload.dump();
    if (phases.empty() || phases.back() != payload["phase"]) phases.push_back(payload["phase"]);
    if (is_closing(payload)) ++closing;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(closing, 1);
  const nlohmann::json& last = events.back();
  EXPECT_EQ(last["phase"], "scan_complete") << last.dump();
  EXPECT_EQ(last["terminal"], true);
  EXPECT_EQ(last["total_tracks"], 40);
  EXPECT_EQ(last["walk_outcome"], "walked");
  EXPECT_EQ(last["total_albums"], scanned.value["total_albums"]);
  EXPECT_EQ(scanned.value["total_albums"], 4);
  // The walk comes first, the finalize stages before the terminal (the page keeps the latest
  // progress payload, so the last stage is the one it surely sees).
  EXPECT_EQ(phases.front(), "walk");
  const auto finalize = std::find(phases.begin(), phases.end(), "finalize");
  ASSERT_NE(finalize, phases.end());
  EXPECT_LT(std::find(phases.begin(), phases.end(), "walk") - phases.begin(), finalize - phases.begin());
  std::vector<std::string> stages;
  for (const auto& payload : events) {
    if (payload["phase"] == "finalize") stages.push_back(payload["finalize_stage"]);
  }
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "counting_albums");

  // Unchanged rescan: the freshness check skips the walk, nothing is read again.
  const Answer again = call("local_library_scan_sources", scan_args(source));
  ASSERT_TRUE(again.resolved) << again.value.dump();
  EXPECT_EQ(again.value["walk_outcome"], "freshness_unchanged");
  EXPECT_EQ(again.value["files_new_or_changed"], 0);
  EXPECT_EQ(again.value["files_unchanged"], 40);
  const std::vector<nlohmann::json> rescan = scan_events().take();
  ASSERT_FALSE(rescan.empty());
  EXPECT_EQ(rescan.back()["phase"], "scan_complete");
  EXPECT_EQ(rescan.back()["walk_outcome"], "freshness_unchanged");
  for (const auto& payload : rescan) EXPECT_NE(payload["phase"], "tag_read") << payload.dump();

  // A forced walk of the unchanged tree walks every file and finds none changed. It is asked
  // for once the scan before it has finished, while the follow-ups that scan started still look
  // at the scan lock: a look is no scan, and must not refuse it.
  ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(*library_->core, 60s));
  const Answer forced = rescan_during_a_look_at_the_scan_lock(source);
  ASSERT_TRUE(forced.resolved) << forced.value.dump();
  EXPECT_EQ(forced.value["files_new_or_changed"], 0);
  EXPECT_EQ(forced.value["total_tracks"], 40);
  const std::vector<nlohmann::json> forced_events = scan_events().take();
  EXPECT_EQ(std::count_if(forced_events.begin(), forced_events.end(), is_closing), 1);
  ASSERT_FALSE(forced_events.empty());
  EXPECT_EQ(forced_events.back()["phase"], "scan_complete");
  EXPECT_EQ(forced_events.back()["scan_mode"], "incremental") << forced_events.back().dump();

  // The listed source and the catalogue agree with the reply.
  const Answer listed = call("local_library_list_sources", nlohmann::json::object());
  ASSERT_TRUE(listed.resolved);
  ASSERT_EQ(listed.value["sources"].size(), 1u);
  EXPECT_EQ(listed.value["sources"][0]["sourceType"], "local");
  EXPECT_TRUE(listed.value["sources"][0]["machineId"].is_null());
  auto engine = local_core_adapter::local_core(*library_->core);
  ASSERT_TRUE(engine);
  auto files = (*engine)->read_connection()->query_one<std::int64_t>(
      "SELECT COUNT(*) FROM files WHERE status = 'present'");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, 40);
}

TEST_F(LibraryScanCommandsTest, refusals_and_bad_arguments_answer_without_touching_the_slot) {
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty sources", {{"sources", nlohmann::json::array()}}, "at least one source is required"},
      {"no sources key", nlohmann::json::object(),
       "invalid args `sources` for command `local_library_scan_sources`: command local_library_scan_sources missing "
       "required key sources"},
      {"a source without id", {{"sources", {{{"path", "/x"}}}}},
       "invalid args `sources` for command `local_library_scan_sources`: missing field `id`"},
  };
  for (const Case& c : cases) {
    const Answer answer = call("local_library_scan_sources", c.args);
    EXPECT_FALSE(answer.resolved) << c.name;
    EXPECT_EQ(answer.value, c.expected) << c.name;
  }
  const Answer unknown = call("local_library_rescan_source", {{"id", "nope"}});
  EXPECT_FALSE(unknown.resolved);
  EXPECT_EQ(unknown.value, "source nope not found");
  EXPECT_FALSE(local_library::commands::scan_slot_held(*library_->core));
}

TEST_F(LibraryScanCommandsTest, cancel_while_idle_emits_one_cancelled_terminal) {
  const Answer cancelled = call("local_library_cancel_scan", nlohmann::json::object());
  ASSERT_TRUE(cancelled.resolved);
  EXPECT_TRUE(cancelled.value.is_null());
  const std::vector<nlohmann::json> events = scan_events().take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "cancelled");
  EXPECT_EQ(events[0]["terminal"], true);
  EXPECT_EQ(events[0]["contract_version"], 1);
  EXPECT_TRUE(events[0].contains("walk_entries"));
}

TEST_F(LibraryScanCommandsTest, a_second_scan_is_refused_and_a_cancelled_scan_ends_with_one_cancelled_terminal) {
  make_tree(music_ / "More", 20, 20);
  const nlohmann::json source = add_music_source();
  Pending first = start("local_library_scan_sources", scan_args(source));
  // Wait until the first scan holds the slot.
  for (int i = 0; i < 500 && !local_library::commands::scan_slot_held(*library_->core); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(local_library::commands::scan_slot_held(*library_->core));
  const Answer second = call("local_library_scan_sources", scan_args(source));
  EXPECT_FALSE(second.resolved);
  EXPECT_EQ(second.value, "library scan already in progress");
  const Answer rescan = call("local_library_rescan_source", {{"id", source["id"]}, {"scanPath", "   "}});
  EXPECT_FALSE(rescan.resolved);
  EXPECT_EQ(rescan.value, "library scan already in progress");
  const Answer cancel = call("local_library_cancel_scan", nlohmann::json::object());
  EXPECT_TRUE(cancel.resolved);
  // A folder scan of the page's own would stop as well.
  EXPECT_TRUE(library_->core->folder_scan_cancel->requested());
  const Answer ended = first.wait();
  ASSERT_TRUE(ended.resolved) << ended.value.dump();
  const std::vector<nlohmann::json> events = scan_events().take();
  int closing = 0;
  for (const auto& payload : events) closing += is_closing(payload) ? 1 : 0;
  EXPECT_EQ(closing, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "cancelled") << events.back().dump();
  // The answer comes at the terminal; the slot goes once the scan's work after it has ended.
  EXPECT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(*library_->core, 10s));
  EXPECT_FALSE(local_library::commands::scan_slot_held(*library_->core));
}

TEST_F(LibraryScanCommandsTest, an_engine_retry_answers_null_and_checks_the_catalogue_again) {
  ASSERT_TRUE(local_library::commands::ensure_library_read_initialized(*library_->core).ok());
  auto status_row = [] () -> std::string {
    auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadOnly);
    if (!db) return "unopened";
    auto status = db->query_one<std::string>("SELECT status FROM local_library_health WHERE id = 1");
    return status ? *status : "unread";
  };
  ASSERT_EQ(status_row(), "unknown");
  const Answer retried = call("retry_local_core_init", nlohmann::json::object());
  ASSERT_TRUE(retried.resolved) << retried.value.dump();
  EXPECT_TRUE(retried.value.is_null());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (status_row() != "ok" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status_row(), "ok") << "no health check ran after the engine retry";
}

}  // namespace
}  // namespace corvane::app
