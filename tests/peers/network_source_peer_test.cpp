// Library sources on network storage against real peers: a FUSE share that goes dead, hangs,
// turns hollow, fails a listing or a read part-way or is killed, and a sleeping NAS in a
// network namespace of its own.

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/network_volume.hpp"
#include "common/tracing.hpp"
#include "corvane-local/catalog/model.hpp"
#include "corvane-local/library.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "fake_cloud_process.hpp"
#include "peers/fake-nas/fake_nas.hpp"
#include "ipc/events.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/folder_scanner/library_index.hpp"
#include "local_library/folder_scanner/scan_library_command.hpp"
#include "local_library/sources/source_folder_sync.hpp"
#include "local_library/sources/source_health_monitor.hpp"
#include "local_library/sources/source_health_startup.hpp"
#include "local_library/sources/source_reconcile.hpp"
#include "local_library/sources/source_wake.hpp"
#include "logging/diagnostic_log.hpp"
#include "support/child_process.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/netns_sandbox.hpp"
#include "support/trusted_ca.hpp"

namespace corvane::source_health {
namespace {

namespace fsys = std::filesystem;

sources::LibrarySource make_source(std::string id, std::string path, std::string label) {
  sources::LibrarySource source;
  source.id = std::move(id);
  source.path = std::move(path);
  source.label = std::move(label);
  return source;
}

class TempData {
 public:
  TempData() {
    std::string pattern = (fsys::temp_directory_path() / "corvane-netsrc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root = pattern;
    fsys::create_directories(root / "data");
    ::setenv("CORVANE_SUPPORT_DIR", (root / "data").c_str(), 1);
  }
  ~TempData() {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    std::error_code ignored;
    fsys::remove_all(root, ignored);
  }
  fsys::path root;
};

void write_state(const fsys::path& control, const std::string& state) {
  std::ofstream(control, std::ios::trunc) << state;
}

bool mounted_as_share(const std::string& mount_point) {
  std::ifstream file("/proc/self/mountinfo");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const auto& entry : network_volume::parse_mountinfo(text)) {
    if (entry.mount_point == mount_point && entry.fs_type == "fuse.sshfs") return true;
  }
  return false;
}

// Remounts by bringing the fake share back to its normal state.
class ControlRemounter final : public source_wake::ShareRemounter {
 public:
  ControlRemounter(fsys::path control, std::string mount_point) : control_(std::move(control)), mount_point_(std::move(mount_point)) {}
  std::string mount_point(const network_volume::ShareAddress&) const override { return mount_point_; }
  Result<bool> mount(const network_volume::ShareAddress&, std::string_view, std::chrono::milliseconds) override {
    calls.fetch_add(1);
    if (before_mount) before_mount();
    write_state(control_, "normal");
    return true;
  }
  std::atomic<int> calls{0};
  std::function<void()> before_mount;

 private:
  fsys::path control_;
  std::string mount_point_;
};

class FakeShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fsys::exists("/dev/fuse")) GTEST_SKIP() << "FUSE mounts need root and /dev/fuse here";
    folder_ = data_.root / "nas-folder";
    mount_point_ = (data_.root / "mnt").string();
    control_ = data_.root / "state";
    fsys::create_directories(folder_ / "Album");
    fsys::create_directories(mount_point_);
    std::ofstream(folder_ / "Album/01.flac") << "x";
    write_state(control_, "normal");
    share_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        FAKE_SHARE_BINARY, "--source", "//10.77.8.2/Music", "--control", control_.string(), folder_.string(), mount_point_});
    for (int i = 0; i < 200 && !mounted_as_share(mount_point_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!mounted_as_share(mount_point_)) GTEST_SKIP() << "the fake share could not be mounted";
    // The mount table is read at most every two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    sources::LibrarySource source = make_source("nas", mount_point_, "NAS");
    ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal));
    diagnostics_ = std::make_unique<diagnostic_log::DiagnosticLog>(data_.root / "diag.jsonl");
    hooks_.sink = sink_;
    hooks_.diagnostics = diagnostics_.get();
    hooks_.rescan_source = [this](const std::string& id) -> Result<std::string> {
      rescans_.fetch_add(1);
      return id;
    };
    hooks_.spawn = [](std::function<void()> work) { work(); };
  }
  void TearDown() override {
    if (!share_) return;
    write_state(control_, "normal");
    share_->kill_now();
    ::umount2(mount_point_.c_str(), MNT_DETACH);
    share_.reset();
  }
  std::string stored_status() const { return (*sources::read_sources_json())[0].status; }

  TempData data_;
  fsys::path folder_, control_;
  std::string mount_point_;
  std::unique_ptr<testing::ChildProcess> share_;
  std::shared_ptr<events::RecordingEventSink> sink_ = std::make_shared<events::RecordingEventSink>();
  std::unique_ptr<diagnostic_log::DiagnosticLog> diagnostics_;
  SourceHealthHooks hooks_;
  std::atomic<int> rescans_{0};
  std::shared_ptr<local_core_adapter::LocalCoreHandle> core_ = std::make_shared<local_core_adapter::LocalCoreHandle>();
};

TEST_F(FakeShareTest, share_is_recognised_from_the_mount_table_and_backfilled) {
  EXPECT_TRUE(is_network_mount(mount_point_ + "/Album/01.flac"));
  EXPECT_EQ(extract_mount_point(mount_point_ + "/Album"), mount_point_);
  EXPECT_EQ(resolve_smb_server_from_mount(mount_point_), (network_volume::ShareAddress{"10.77.8.2", "Music"}));
  EXPECT_EQ(backfill_smb_details(), 1u);
  auto stored = (*sources::read_sources_json())[0];
  EXPECT_EQ(stored.smb_server, "10.77.8.2");
  EXPECT_EQ(stored.smb_share, "Music");
}

TEST_F(FakeShareTest, dead_share_goes_unmounted_with_an_event_and_comes_back_online_with_a_rescan) {
  auto controller = std::make_shared<SourceHealthController>(monitored_sources_from_disk());
  auto map = new_health_map();
  MonitorTimings timings;
  timings.check_limit = std::chrono::milliseconds(500);
  timings.online_interval = timings.offline_interval = std::chrono::milliseconds(0);
  SourceHealthMonitor monitor(controller, map, hooks_, timings);
  monitor.run_once();
  EXPECT_TRUE(map->records.at("nas").online);

  write_state(control_, "dead");
  monitor.run_once();
  EXPECT_FALSE(map->records.at("nas").online);
  EXPECT_EQ(stored_status(), "unmounted");
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_NE(sink_->events()[0].payload_json.find("asleep_or_unreachable"), std::string::npos);

  write_state(control_, "normal");
  monitor.run_once();
  EXPECT_TRUE(map->records.at("nas").online);
  EXPECT_EQ(stored_status(), "online");
  EXPECT_EQ(rescans_.load(), 1);
  // The source file's rows are never touched by health changes: the list is intact.
  EXPECT_EQ(sources::read_sources_json()->size(), 1u);
}

TEST_F(FakeShareTest, hanging_share_times_out_and_checks_of_it_never_pile_up) {
  write_state(control_, "block");
  const auto& warned = core_->warned_folders;
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async,
                          [&] { return bounded_access_check(warned, mount_point_, std::chrono::milliseconds(400)); });
  auto second = std::async(std::launch::async,
                           [&] { return bounded_access_check(warned, mount_point_, std::chrono::milliseconds(400)); });
  EXPECT_EQ(first.get().outcome, AccessOutcome::TimedOut);
  EXPECT_EQ(second.get().outcome, AccessOutcome::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(scan_time_access_check(warned, mount_point_, std::chrono::milliseconds(200)));
  // Once the share answers, the one stuck check finishes and the next check reads it.
  write_state(control_, "normal");
  for (int i = 0; i < 100; ++i) {
    if (bounded_access_check(warned, mount_point_, std::chrono::milliseconds(200)).outcome == AccessOutcome::Readable) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(bounded_access_check(warned, mount_point_, std::chrono::milliseconds(500)).outcome, AccessOutcome::Readable);
}

TEST_F(FakeShareTest, a_hollow_share_is_marked_and_woken_once_and_an_emptied_local_folder_is_marked_but_never_woken) {
  auto list = *sources::read_sources_json();
  list[0].smb_server = "10.77.8.2";
  list[0].smb_share = "Music";
  const auto local = data_.root / "local-music";
  list.push_back(make_source("local", local.string(), "Local"));
  ASSERT_TRUE(sources::write_sources_json_inner(list, sources::SourcesWriteIntent::Normal));
  auto remounter = std::make_shared<ControlRemounter>(control_, mount_point_);
  write_state(control_, "empty");
  local_core_adapter::HollowMountOptions options;
  options.diagnostics = diagnostics_.get();
  options.wake_options.remounter = remounter;
  options.wake_options.verify_pause = std::chrono::milliseconds(10);
  options.wake_options.access_check_limit = std::chrono::milliseconds(500);
  local_core_adapter::handle_hollow_mount_source(*core_, "nas", mount_point_, 12, options);
  local_core_adapter::handle_hollow_mount_source(*core_, "local", local.string(), 3, options);
  const auto stored = *sources::read_sources_json();
  EXPECT_EQ(stored[0].status, "unmounted");
  // A local folder that reads empty may be an external disk unmounted under its mount point:
  // marked too, but there is no share to wake.
  EXPECT_EQ(stored[1].status, "unmounted");
  EXPECT_EQ(remounter->calls.load(), 1);
}

// A reconcile whose walk the share fails part-way, at a folder's lookup or at its listing,
// posts nothing (so the backend removes no row of the files it never listed) and answers the
// error; once the share reads again, the whole tree is posted.
TEST_F(FakeShareTest, a_reconcile_walk_the_share_fails_part_way_posts_nothing_and_answers_the_error) {
  for (const char* file : {"00 Intro.flac", "Live/02.flac", "Live/Encore/03.flac", "Singles/04.mp3"}) {
    fsys::create_directories((folder_ / file).parent_path());
    std::ofstream(folder_ / file) << "x";
  }
  std::ofstream(data_.root / "data/auth_token") << "token-1234\n";
  FakeCloudProcess backend({"--api", "127.0.0.1", "--token", "token-1234"});
  ASSERT_TRUE(backend.ready()) << backend.ready_line();
  const testing::TrustedCa trust(backend.ca_file());
  local_library::source_reconcile::Options options;
  options.origin = backend.origin("api");
  std::vector<nlohmann::json> announced;
  const auto reconcile = [&] {
    return local_library::source_reconcile::reconcile_source_manual(
        core_->warned_folders, "nas", mount_point_, [&](const nlohmann::json& value) { announced.push_back(value); },
        options);
  };

  for (const char* state : {"eio /Live", "eio-listing /Live"}) {
    SCOPED_TRACE(state);
    write_state(control_, state);
    const auto answer = reconcile();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "walk task failed: " + mount_point_ + "/Live: Input/output error");
  }
  EXPECT_TRUE(backend.events("reconcile").empty());
  EXPECT_TRUE(announced.empty());

  write_state(control_, "normal");
  const auto answer = reconcile();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  const auto seen = backend.events("reconcile");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["scanned_file_paths"].size(), 5u) << seen[0].dump();
  EXPECT_EQ((*answer)["received"], 5);
  EXPECT_EQ(announced.size(), 1u);
}

// The share's tree of five audio files; the walk of a share whose "/Live" cannot be listed or
// looked up finds three of them.
const std::vector<std::string> kShareFiles = {"00 Intro.flac", "Album/01.flac", "Live/02.flac", "Live/Encore/03.flac",
                                              "Singles/04.mp3"};
const std::vector<std::string> kOutsideLive = {"00 Intro.flac", "Album/01.flac", "Singles/04.mp3"};

bool put_audio_tree(const fsys::path& folder) {
  for (const std::string& file : kShareFiles) {
    const auto format = file.ends_with(".mp3") ? fixtures::AudioFormat::mp3 : fixtures::AudioFormat::flac;
    if (!fixtures::make_audio_file(folder / file, {.format = format, .seconds = 0.2, .tags = {{"title", file}}})) return false;
  }
  return true;
}

std::vector<std::string> index_keys_under(const std::string& mount_point, const std::vector<std::string>& files) {
  std::vector<std::string> keys;
  for (const auto& file : files) keys.push_back(library_index::normalize_path(mount_point + "/" + file));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The folder scan the page starts, as `scan_library` runs it: the streaming scan, then the
// post-scan reconcile of what it saw. A walk the share fails part-way, at a folder's lookup or
// its listing, still hands over the files it found, but the source is skipped and no list is
// posted for it: the backend would remove every file the walk never listed. A file the share
// cannot read is only that file's failed read, and the whole list is posted.
TEST_F(FakeShareTest, a_folder_scan_the_share_fails_part_way_posts_no_list_while_an_unreadable_file_is_listed) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio tree";
  ASSERT_TRUE(put_audio_tree(folder_));
  FakeCloudProcess backend({"--api", "127.0.0.1", "--token", "token-1234"});
  ASSERT_TRUE(backend.ready()) << backend.ready_line();
  const testing::TrustedCa trust(backend.ca_file());
  const std::optional<std::string> token = "token-1234";
  const auto text_log = discovery_test::watch_text_log();
  const std::string unfinished = "[Scanner] walk of " + mount_point_ + " did not finish — marking incomplete: IO error for operation on " +
                                 mount_point_ + "/Live: Input/output error";

  struct Case {
    std::string state;
    std::vector<std::string> scanned;  // the files whose records the scan hands over
    bool posted;
  };
  const Case cases[] = {{"eio-read /Singles/04.mp3", kShareFiles, true},
                        {"eio-listing /Live", kOutsideLive, false},
                        {"eio /Live", kOutsideLive, false}};
  std::size_t unfinished_lines = 0;
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    const Case& scan = cases[at];
    SCOPED_TRACE(scan.state);
    write_state(control_, scan.state);
    const std::size_t posts_before = backend.events("reconcile").size();
    folder_scanner::ScanCancel cancel;
    std::vector<std::string> scanned;
    std::map<std::string, std::string> titles;
    // A data folder of its own each time, so that no file is spared as unchanged.
    const auto summary = folder_scanner::run_scan_library(
        core_->warned_folders, cancel, {{"nas", mount_point_, std::nullopt}}, data_.root / ("app-" + std::to_string(at)),
        token, backend.origin("api"), folder_scanner::NoCoverStore{}, nullptr,
        [&](const std::vector<folder_scanner::ScannedTrack>& batch) {
          for (const auto& track : batch) {
            scanned.push_back(library_index::normalize_path(track.file_path));
            titles[track.file_path] = track.title.value_or("");
          }
        });
    folder_scanner::post_scan_reconcile(summary.seen_paths_by_source, summary.skipped_sources, token,
                                        backend.origin("api"), [](const std::string&) {});
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, index_keys_under(mount_point_, scan.scanned));
    const auto posts = backend.events("reconcile");
    if (scan.posted) {
      EXPECT_TRUE(summary.skipped_sources.empty());
      EXPECT_EQ(titles[mount_point_ + "/Singles/04.mp3"], "04") << "its tags were read after all";
      ASSERT_EQ(posts.size(), posts_before + 1);
      std::vector<std::string> posted = posts.back()["scanned_file_paths"].get<std::vector<std::string>>();
      std::sort(posted.begin(), posted.end());
      EXPECT_EQ(posted, index_keys_under(mount_point_, kShareFiles)) << "the unreadable file is still on the share";
      EXPECT_EQ(posts.back()["scan_completed_successfully"], true);
    } else {
      EXPECT_EQ(summary.skipped_sources, (std::vector<std::string>{"nas"}));
      EXPECT_EQ(posts.size(), posts_before) << posts.back().dump();
      ++unfinished_lines;
    }
  }
  EXPECT_EQ(text_log.lines_with(unfinished).size(), unfinished_lines);
}

// Every message the engine's scans emit while it is held.
class EngineMessages final : public tracing::Subscriber {
 public:
  void on_event(const tracing::Event& event) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(event.message);
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The engine's own scan of the share: a walk the share fails part-way sets aside no row below
// what it could not look up or list, and says so; a file the share cannot read keeps its row.
// Once the share lists again, a file deleted meanwhile is set aside.
TEST_F(FakeShareTest, an_engine_scan_the_share_fails_part_way_sets_no_row_aside_below_what_it_could_not_list) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is needed to make the audio tree";
  ASSERT_TRUE(put_audio_tree(folder_));
  local::Config config;
  config.db_path = data_.root / "engine" / "corvane-local.sqlite";
  config.artwork_dir = data_.root / "engine" / "artwork";
  config.cover_cache_dir = data_.root / "engine" / "cover_cache";
  config.thumbs_dir = data_.root / "engine" / "thumbs";
  auto engine = local::LocalLibrary::open(config);
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  const auto folder = engine->add_folder(mount_point_);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  const auto statuses = [&] {
    std::map<std::string, std::string> rows;
    auto reader = engine->read_connection();
    auto statement = reader->prepare("SELECT absolute_path, status FROM files");
    for (auto row = statement->step(); row.ok() && *row; row = statement->step()) {
      rows[std::string(statement->get_text_view(0))] = std::string(statement->get_text_view(1));
    }
    return rows;
  };
  const auto all = [&](const std::vector<std::string>& present, const std::vector<std::string>& missing = {}) {
    std::map<std::string, std::string> rows;
    for (const auto& file : present) rows[mount_point_ + "/" + file] = "present";
    for (const auto& file : missing) rows[mount_point_ + "/" + file] = "missing";
    return rows;
  };
  const auto scan = [&](bool force_full_walk) {
    auto run = engine->start_scan_with_relink_mode(folder->id, force_full_walk);
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
    return run.ok() ? *run : local::model::ScanRun{};
  };
  ASSERT_EQ(scan(true).files_found, 5);
  ASSERT_EQ(statuses(), all(kShareFiles));

  const std::string kept = "reconcile: walk did not finish — files below entries it could not read are kept";
  const auto messages = std::make_shared<EngineMessages>();
  const tracing::ScopedSubscriber watching(messages);
  const std::pair<const char*, std::size_t> cases[] = {
      {"eio-listing /Live", 1}, {"eio /Live", 1}, {"eio-read /Singles/04.mp3", 0}};
  std::size_t kept_lines = 0;
  for (const auto& [state, unread] : cases) {
    SCOPED_TRACE(state);
    write_state(control_, state);
    const auto run = scan(true);
    EXPECT_EQ(run.files_found, unread == 0 ? 5 : 3);
    EXPECT_EQ(run.files_removed, 0);
    EXPECT_EQ(statuses(), all(kShareFiles));
    kept_lines += unread;
    EXPECT_EQ(messages->count(kept), kept_lines);
  }

  // A file deleted in a folder that then cannot be listed keeps its row until a walk lists
  // that folder again.
  fsys::remove(folder_ / "Live/Encore/03.flac");
  write_state(control_, "eio-listing /Live/Encore");
  EXPECT_EQ(scan(true).files_removed, 0);
  EXPECT_EQ(statuses(), all(kShareFiles));
  EXPECT_EQ(messages->count(kept), kept_lines + 1);
  write_state(control_, "normal");
  EXPECT_EQ(scan(true).files_removed, 1);
  EXPECT_EQ(statuses(), all({"00 Intro.flac", "Album/01.flac", "Live/02.flac", "Singles/04.mp3"}, {"Live/Encore/03.flac"}));
  EXPECT_EQ(messages->count(kept), kept_lines + 1);
}

source_wake::WakeOptions quick_wake(std::shared_ptr<source_wake::ShareRemounter> remounter) {
  source_wake::WakeOptions options;
  options.remounter = std::move(remounter);
  options.settle_after_packet = std::chrono::milliseconds(1);
  options.remount_budget = std::chrono::milliseconds(0);
  options.verify_pause = std::chrono::milliseconds(10);
  options.access_check_limit = std::chrono::milliseconds(500);
  return options;
}

TEST_F(FakeShareTest, a_play_off_any_known_share_wakes_nothing) {
  const auto text_log = discovery_test::watch_text_log();
  auto remounter = std::make_shared<ControlRemounter>(control_, mount_point_);
  const auto options = quick_wake(remounter);
  EXPECT_FALSE(source_wake::attempt_play_time_remount_for_file(*core_, (data_.root / "local.flac").string(), options));
  EXPECT_TRUE(text_log.lines_with("[SourceHealth] play-time remount").empty()) << "a local file logs nothing";
  // A volume folder that no source and no mount names a share for.
  const std::string orphan = "/mnt/corvane-no-such-volume/Album/01.flac";
  EXPECT_FALSE(source_wake::attempt_play_time_remount_for_file(*core_, orphan, options));
  EXPECT_EQ(text_log.lines_with("[SourceHealth] play-time remount skipped \u2014 no smb_server for " + orphan).size(), 1u);
  EXPECT_EQ(remounter->calls.load(), 0);
}

TEST_F(FakeShareTest, callers_for_one_dead_share_share_its_one_wake_and_the_sources_are_refreshed) {
  const auto text_log = discovery_test::watch_text_log();
  auto list = *sources::read_sources_json();
  list[0].status = "unmounted";
  ASSERT_TRUE(sources::write_sources_json_inner(list, sources::SourcesWriteIntent::Normal));
  write_state(control_, "dead");
  auto remounter = std::make_shared<ControlRemounter>(control_, mount_point_);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  remounter->before_mount = [released] { released.wait(); };
  const auto options = quick_wake(remounter);
  const std::string file = mount_point_ + "/Album/01.flac";
  const std::string other = mount_point_ + "/Album/02.flac";
  auto owner = std::async(std::launch::async, [&] { return source_wake::attempt_play_time_remount_for_file(*core_, file, options); });
  const auto within = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  EXPECT_TRUE(within([&] { return remounter->calls.load() > 0; }));
  auto waiter = std::async(std::launch::async, [&] { return source_wake::attempt_play_time_remount_for_file(*core_, other, options); });
  const std::string waiting = "[SourceHealth] NAS wake already in flight for smb://10.77.8.2/Music \u2014 waiting";
  EXPECT_TRUE(within([&] { return !text_log.lines_with(waiting).empty(); }));
  release.set_value();
  EXPECT_TRUE(owner.get());
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(remounter->calls.load(), 1);
  EXPECT_EQ(text_log.lines_with("[SourceHealth] play-time remount for " + file + " (smb://10.77.8.2/Music)").size(), 1u);
  EXPECT_EQ(text_log.lines_with("[SourceHealth] play-time remount succeeded for smb://10.77.8.2/Music").size(), 1u);
  EXPECT_EQ(stored_status(), "online");
}

TEST_F(FakeShareTest, a_failed_or_hollow_remount_answers_false_and_frees_the_share) {
  const auto text_log = discovery_test::watch_text_log();
  const std::string file = mount_point_ + "/Album/01.flac";
  write_state(control_, "dead");
  class NeverMounts final : public source_wake::ShareRemounter {
   public:
    std::string mount_point(const network_volume::ShareAddress&) const override { return "/nonexistent/corvane"; }
    Result<bool> mount(const network_volume::ShareAddress&, std::string_view, std::chrono::milliseconds) override {
      calls.fetch_add(1);
      return false;
    }
    std::atomic<int> calls{0};
  };
  auto never = std::make_shared<NeverMounts>();
  EXPECT_FALSE(source_wake::attempt_play_time_remount_for_file(*core_, file, quick_wake(never)));
  EXPECT_EQ(text_log.lines_with("[SourceHealth] play-time remount failed: Could not remount 10.77.8.2:Music").size(), 1u);
  // The share is free again: the next play tries once more, and this mount answers for another
  // folder while the file's share stays dead.
  class MountsElsewhere final : public source_wake::ShareRemounter {
   public:
    explicit MountsElsewhere(fsys::path folder) : folder_(std::move(folder)) {}
    std::string mount_point(const network_volume::ShareAddress&) const override { return folder_.string(); }
    Result<bool> mount(const network_volume::ShareAddress&, std::string_view, std::chrono::milliseconds) override {
      return true;
    }
    fsys::path folder_;
  };
  EXPECT_FALSE(source_wake::attempt_play_time_remount_for_file(*core_, file, quick_wake(std::make_shared<MountsElsewhere>(folder_))));
  EXPECT_EQ(never->calls.load(), 2) << "keychain, then guest";
  EXPECT_EQ(text_log.lines_with("[SourceHealth] play-time remount reported OK but " + mount_point_ + " still inaccessible").size(),
            1u);
}

TEST_F(FakeShareTest, killed_share_answers_not_connected_and_probes_offline) {
  share_->kill_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto check = bounded_access_check(core_->warned_folders, mount_point_,
                                          std::chrono::milliseconds(500));
  EXPECT_EQ(check.outcome, AccessOutcome::Failed);
  EXPECT_EQ(check.error.code, ENOTCONN);
  const SourceHealth health = probe_source(monitored_sources_from_disk()[0], hooks_, {}, std::chrono::milliseconds(500));
  EXPECT_FALSE(health.online);
}

TEST(FakeNasPeer, wake_learns_the_mac_and_sends_the_magic_packet_on_9_then_7) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testing::NetnsPair pair("nas", {"10.77.9.1/24"}, {"10.77.9.2/24"});
  if (!pair.available()) GTEST_SKIP() << "network namespaces are not available here";
  const std::string mac = "02:00:5e:10:77:02";
  testing::FakeNas nas(pair.peer(), mac);
  ASSERT_TRUE(nas.ready());
  TempData data;
  sources::LibrarySource source = make_source("nas", "/media/me/NAS", "NAS");
  source.smb_server = "10.77.9.2";
  source.smb_share = "Music";
  ASSERT_TRUE(sources::write_sources_json_inner({source}, sources::SourcesWriteIntent::Normal));
  class NeverMounts final : public source_wake::ShareRemounter {
   public:
    std::string mount_point(const network_volume::ShareAddress&) const override { return "/nonexistent/corvane"; }
    Result<bool> mount(const network_volume::ShareAddress&, std::string_view, std::chrono::milliseconds) override { return false; }
  };
  source_wake::WakeOptions timings;
  timings.remounter = std::make_shared<NeverMounts>();
  timings.settle_after_packet = std::chrono::milliseconds(1);
  timings.remount_budget = std::chrono::milliseconds(0);
  const auto core = std::make_shared<local_core_adapter::LocalCoreHandle>();
  pair.local().run([&] {
    EXPECT_TRUE(source_wake::ping_host("10.77.9.2"));
    source_wake::maybe_learn_and_persist_smb_mac(monitored_from(source));
    EXPECT_EQ((*sources::read_sources_json())[0].smb_mac, mac);
    EXPECT_FALSE(source_wake::attempt_wake_remount_with_retry(*core, "10.77.9.2", "Music", timings));
  });
  for (int i = 0; i < 100 && nas.received().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto received = nas.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].port, 9);
  EXPECT_EQ(received[1].port, 7);
  const auto expected = source_wake::magic_packet(*source_wake::parse_mac_bytes(mac));
  for (const auto& datagram : received) {
    EXPECT_EQ(datagram.bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  }
}

}  // namespace
}  // namespace corvane::source_health
