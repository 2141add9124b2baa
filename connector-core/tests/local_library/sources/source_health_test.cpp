#include "local_library/sources/source_health.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "local_library/local_library_test_support.hpp"
#include "local_library/sources/pending_access_checks.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/source_health_startup.hpp"
#include "local_library/sources/source_reachability.hpp"
#include "logging/diagnostic_log.hpp"

namespace corvane::source_health {
namespace {

using local_library_test::DataDirTest;
using local_library_test::make_source;

TEST(SourceHealthRules, monitor_switch_reads_the_environment) {
  struct Case {
    const char* value;
    bool enabled;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{"yes", true}, Case{"", true}, Case{" 0", true},
                        Case{"0", false}, Case{"false", false}, Case{"FALSE", false}, Case{"False", false}}) {
    if (c.value) ::setenv("CORVANE_SOURCE_HEALTH", c.value, 1); else ::unsetenv("CORVANE_SOURCE_HEALTH");
    EXPECT_EQ(is_enabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("CORVANE_SOURCE_HEALTH");
}

TEST(SourceHealthRules, reasons_and_records_in_their_json_forms) {
  EXPECT_EQ(classify_error({ENOENT, "x"}).kind, OfflineReason::Kind::NotFound);
  EXPECT_EQ(classify_error({EACCES, "x"}).kind, OfflineReason::Kind::PermissionIssue);
  EXPECT_EQ(classify_error({ENOTCONN, "gone"}), OfflineReason::other("gone"));
  EXPECT_EQ(reason_json_text(OfflineReason::other("a\"b")), R"({"Other":"a\"b"})");
  EXPECT_EQ(reason_debug_text(OfflineReason::other("a\"b")), R"(Other("a\"b"))");

  const auto now = Clock::now();
  EXPECT_EQ(source_reachability::health_status_json(SourceHealth::make_online()).dump(),
            R"({"legacy_status":"online","reachability":"online","status":"online"})");
  const auto offline = SourceHealth::make_offline({OfflineReason::Kind::Timeout, {}}, now - std::chrono::milliseconds(2900));
  EXPECT_EQ(source_reachability::health_status_json(offline, now).dump(),
            R"({"legacy_status":"offline","reachability":"asleep_or_unreachable","reason":"Timeout","since_seconds":2,"status":"asleep_or_unreachable"})");
}

TEST(SourceHealthRules, play_check_judges_by_the_first_source_holding_the_file) {
  std::vector<MonitoredSource> watched{{"outer", "/media/me/Music", "Outer", {}, {}},
                                       {"inner", "/media/me/Music/Jazz", "Inner", {}, {}}};
  HealthMap map;
  const auto now = Clock::now();
  map.records["outer"] = SourceHealth::make_offline({OfflineReason::Kind::NotFound, {}}, now,
                                                    ReachabilityStatus::AuthFailed);
  auto refused = source_reachability::check_file_source_health("/media/me/Music/Jazz/a.flac", watched, map, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            R"({"kind":"source_auth_failed","reachability":"auth_failed","reason":"not_found","since_seconds":0,"source_id":"outer","source_name":"Outer"})");
  EXPECT_TRUE(source_reachability::check_file_source_health("/media/me/Music2/a.flac", watched, map, now));
  map.records["outer"] = SourceHealth::make_online();
  EXPECT_TRUE(source_reachability::check_file_source_health("/media/me/Music/a.flac", watched, map, now));
}

TEST(SourceHealthRules, share_sources_and_probe_keys) {
  using network_volume::ShareAddress;
  EXPECT_EQ(network_volume::parse_share_source("//guest@nas1/Music"), (ShareAddress{"nas1", "Music"}));
  EXPECT_EQ(network_volume::parse_share_source("//a@b@nas1/Music/Sub"), (ShareAddress{"nas1", "Music/Sub"}));
  EXPECT_FALSE(network_volume::parse_share_source("/dev/sda1"));
  EXPECT_FALSE(network_volume::parse_share_source("//nas1"));
  EXPECT_EQ(resolve_smb_server_from_mount("/run/user/1000/gvfs/smb-share:server=nas1,share=music"),
            (ShareAddress{"nas1", "music"}));
  EXPECT_EQ(mount_probe_root_key({"a", "/x/y", "A", "nas1", "Music"}), "unc:nas1\\Music");
  EXPECT_EQ(mount_probe_root_key({"a", "/home/me/Music", "A", {}, {}}), "/home/me/Music");
  EXPECT_FALSE(is_network_mount("/home/me/Music"));
  for (const char* bad : {"-oProxyCommand=x", "a b", "nas;rm", ""}) EXPECT_FALSE(network_volume::is_valid_server_name(bad)) << bad;
  for (const char* bad : {"-x", "a/b", "..", "a\nb", ""}) EXPECT_FALSE(network_volume::is_valid_share_name(bad)) << bad;
  EXPECT_TRUE(network_volume::is_valid_share_name("My Music"));
}

class SourceHealthTransitionTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    diagnostics_ = std::make_unique<diagnostic_log::DiagnosticLog>(root_ / "diag.jsonl");
    hooks_.sink = sink_;
    hooks_.diagnostics = diagnostics_.get();
    hooks_.library_scan_active = [this] { return scan_active_.load(); };
    hooks_.rescan_source = [this](const std::string& id) -> Result<std::string> {
      rescans_.push_back(id);
      return std::string("ok");
    };
    hooks_.spawn = [](std::function<void()> work) { work(); };
    folder_ = make_dir("music");
    ASSERT_TRUE(sources::write_sources_json_inner({make_source("s1", folder_.string(), "Music")}, sources::SourcesWriteIntent::Normal));
  }
  std::vector<events::RecordedEvent> health_events() const {
    std::vector<events::RecordedEvent> out;
    for (auto& event : sink_->events()) {
      if (event.name == "source-health-changed") out.push_back(event);
    }
    return out;
  }
  std::string stored_status() const { return (*sources::read_sources_json())[0].status; }

  std::shared_ptr<events::RecordingEventSink> sink_ = std::make_shared<events::RecordingEventSink>();
  std::unique_ptr<diagnostic_log::DiagnosticLog> diagnostics_;
  SourceHealthHooks hooks_;
  std::atomic<bool> scan_active_{false};
  std::vector<std::string> rescans_;
  std::filesystem::path folder_;
};

TEST_F(SourceHealthTransitionTest, transitions_persist_emit_and_rescan_per_the_table) {
  const MonitoredSource source{"s1", folder_.string(), "Music", {}, {}};
  const auto offline = SourceHealth::make_offline({OfflineReason::Kind::NotFound, {}}, Clock::now());
  EXPECT_FALSE(apply_health_transition(source, SourceHealth::make_online(), std::nullopt, hooks_));
  EXPECT_FALSE(apply_health_transition(source, SourceHealth::make_online(), SourceHealth::make_online(), hooks_));
  EXPECT_TRUE(health_events().empty());

  EXPECT_FALSE(apply_health_transition(source, offline, SourceHealth::make_online(), hooks_));
  EXPECT_EQ(stored_status(), "unmounted");
  ASSERT_EQ(health_events().size(), 1u);
  EXPECT_EQ(health_events()[0].payload_json,
            R"({"source_id":"s1","status":"asleep_or_unreachable","legacy_status":"offline","reachability":"asleep_or_unreachable","reason":"NotFound","since_seconds":0})");

  auto other_reason = SourceHealth::make_offline(OfflineReason::other("x"), Clock::now());
  EXPECT_FALSE(apply_health_transition(source, other_reason, offline, hooks_));
  EXPECT_EQ(health_events().size(), 1u);

  EXPECT_TRUE(apply_health_transition(source, SourceHealth::make_online(), offline, hooks_));
  EXPECT_EQ(stored_status(), "online");
  ASSERT_EQ(health_events().size(), 2u);
  EXPECT_EQ(health_events()[1].payload_json,
            R"({"source_id":"s1","status":"online","legacy_status":"online","reachability":"online","reason":null,"since_seconds":0})");
  EXPECT_EQ(rescans_, std::vector<std::string>{"s1"});

  scan_active_ = true;
  EXPECT_TRUE(apply_health_transition(source, SourceHealth::make_online(), offline, hooks_));
  EXPECT_EQ(rescans_.size(), 1u);
  EXPECT_EQ(health_events().size(), 3u);
}

TEST_F(SourceHealthTransitionTest, monitor_probes_reloads_and_reports_a_folder_that_goes_and_comes_back) {
  auto controller = std::make_shared<SourceHealthController>(monitored_sources_from_disk());
  auto map = new_health_map();
  MonitorTimings timings;
  timings.online_interval = std::chrono::milliseconds(0);
  timings.offline_interval = std::chrono::milliseconds(0);
  timings.new_source_delay = std::chrono::milliseconds(0);
  SourceHealthMonitor monitor(controller, map, hooks_, timings);
  monitor.run_once();
  EXPECT_TRUE(map->records.at("s1").online);
  EXPECT_TRUE(health_events().empty());

  std::filesystem::rename(folder_, root_ / "moved");
  monitor.run_once();
  EXPECT_FALSE(map->records.at("s1").online);
  EXPECT_EQ(map->records.at("s1").reason.kind, OfflineReason::Kind::NotFound);
  EXPECT_EQ(stored_status(), "unmounted");
  std::filesystem::rename(root_ / "moved", folder_);
  monitor.run_once();
  EXPECT_TRUE(map->records.at("s1").online);
  EXPECT_EQ(health_events().size(), 2u);
  EXPECT_EQ(rescans_, std::vector<std::string>{"s1"});

  const auto second = make_dir("second");
  auto list = *sources::read_sources_json();
  list.push_back(make_source("s2", second.string(), "Second"));
  ASSERT_TRUE(sources::write_sources_json_inner(list, sources::SourcesWriteIntent::Normal));
  controller->signal_reload(1);
  monitor.run_once();
  EXPECT_TRUE(map->records.at("s2").online);
  ASSERT_EQ(health_events().size(), 3u);
  EXPECT_NE(health_events()[2].payload_json.find("\"s2\""), std::string::npos);
}

// The start-up milestone: how long the running monitor's first pass took, told once; 0 at once
// when no source is configured, and then nothing runs.
TEST_F(SourceHealthTransitionTest, start_up_reports_the_first_pass_once_or_zero_without_sources) {
  std::mutex mutex;
  std::vector<std::uint64_t> heard;
  const auto record = [&](std::uint64_t ms) {
    std::lock_guard lock(mutex);
    heard.push_back(ms);
  };
  const auto heard_now = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  MonitorTimings timings;
  timings.tick = std::chrono::milliseconds(5);
  {
    auto service = start_source_health(new_health_map(), hooks_, [] {}, record, timings);
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < 400 && heard_now().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (service->monitor->sweeps() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service->monitor->stop();
    service->watcher.reset();
  }
  ASSERT_EQ(heard_now().size(), 1u);
  EXPECT_LT(heard_now()[0], 10'000u);

  ASSERT_TRUE(std::filesystem::remove(sources::sources_json_path()));
  heard.clear();
  EXPECT_EQ(start_source_health(new_health_map(), hooks_, [] {}, record, timings), nullptr);
  EXPECT_EQ(heard_now(), std::vector<std::uint64_t>{0});
}

TEST_F(SourceHealthTransitionTest, a_play_refreshes_only_the_source_holding_its_file) {
  const auto other = make_dir("other");
  const std::vector<MonitoredSource> watched{{"s1", folder_.string(), "Music", {}, {}},
                                             {"s2", other.string(), "Other", {}, {}}};
  auto map = new_health_map();
  const auto stale = SourceHealth::make_offline({OfflineReason::Kind::NotFound, {}}, Clock::now());
  map->records["s1"] = stale;
  map->records["s2"] = stale;

  refresh_source_health_for_file("/elsewhere/a.flac", watched, *map, hooks_);
  EXPECT_FALSE(map->records.at("s1").online);
  EXPECT_TRUE(health_events().empty());

  refresh_source_health_for_file((folder_ / "Jazz" / "a.flac").string(), watched, *map, hooks_);
  EXPECT_TRUE(map->records.at("s1").online);
  EXPECT_FALSE(map->records.at("s2").online);
  EXPECT_EQ(stored_status(), "online");
  EXPECT_EQ(health_events().size(), 1u);
  EXPECT_EQ(rescans_, std::vector<std::string>{"s1"});

  std::filesystem::rename(folder_, root_ / "moved");
  refresh_source_health_for_file((folder_ / "a.flac").string(), watched, *map, hooks_);
  EXPECT_FALSE(map->records.at("s1").online);
  EXPECT_EQ(map->records.at("s1").reason.kind, OfflineReason::Kind::NotFound);
}

TEST(SourceHealthChecks, a_check_of_a_missing_folder_fails_at_once) {
  const auto warned = std::make_shared<permissions::WarnedFolders>();
  const auto check = bounded_access_check(warned, "/nonexistent/corvane/folder", std::chrono::seconds(5));
  EXPECT_EQ(check.outcome, AccessOutcome::Failed);
  EXPECT_EQ(check.error.code, ENOENT);
  EXPECT_FALSE(scan_time_access_check(warned, "/nonexistent/corvane/folder"));
}

// A check left running after its limit still files its answer into the record of pending
// checks and may still warn; the caller dropping that record and its warned folders meanwhile
// must not free them under the thread.
TEST(SourceHealthChecks, a_check_left_running_keeps_the_record_it_reports_to) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto pending = std::make_shared<PendingAccessChecks>();
    auto warned = std::make_shared<permissions::WarnedFolders>();
    const std::weak_ptr<PendingAccessChecks> record = pending;
    const std::weak_ptr<permissions::WarnedFolders> warned_record = warned;
    (void)bounded_access_check(warned, pending, folder, std::chrono::milliseconds(0));
    std::unique_lock hold(pending->mutex);  // the check cannot file its answer while this is held
    if (!pending->by_path.contains(folder)) continue;  // it had finished already: try again
    pending.reset();
    warned.reset();
    if (record.expired()) {
      (void)hold.release();  // the mutex went with the record
      FAIL() << "the record was freed while its check still ran";
    }
    EXPECT_FALSE(warned_record.expired()) << "the warned folders were freed while their check still ran";
    hold.unlock();
    for (int wait = 0; wait < 500 && !(record.expired() && warned_record.expired()); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(record.expired()) << "the finished check lets go of the record";
    EXPECT_TRUE(warned_record.expired()) << "the finished check lets go of the warned folders";
    return;
  }
  GTEST_SKIP() << "every check finished before its limit";
}

}  // namespace
}  // namespace corvane::source_health
