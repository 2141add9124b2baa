// The real corvane-service hosting the library: the first start scans the configured sources
// through the shared scan orchestration and hands the catalogue back on "prepare_shutdown";
// the engine waits while the application migrates; edits of the sources file reach the
// service's list.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/db/lock_liveness.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "corvane-local/db/scan_lock.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "ipc/ipc_client.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/sources.hpp"
#include "service_process.hpp"
#include "support/netns_sandbox.hpp"
#include "support/refusing_port.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::exited_with;
using testing::ServiceProcess;

class ServiceLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("csvl-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    ::setenv("CORVANE_SUPPORT_DIR", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // The service's enrichment worker asks the outside sources after its scans: here a loopback
    // port that refuses.
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(refusing_.port());
    for (const char* origin : kEnrichmentOrigins) ::setenv(origin, nowhere.c_str(), 1);
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svl", std::vector<std::string>{}, false);
  }
  void TearDown() override {
    for (const char* origin : kEnrichmentOrigins) ::unsetenv(origin);
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(dir_);
  }

  fs::path data() const { return dir_ / "data"; }

  std::unique_ptr<ServiceProcess> start_service() {
    std::optional<testing::NetnsSandbox::Entered> inside;
    if (sandbox_->available()) inside.emplace(*sandbox_);
    return std::make_unique<ServiceProcess>(data());
  }

  std::string ask(std::string_view line, std::chrono::milliseconds limit = 5s) {
    auto reply = ipc::exchange_line(data() / "corvane.sock", line, limit);
    return reply ? reply.value() : "ERROR: " + reply.error().message;
  }

  std::string log_text() {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "state", error)) {
      if (!entry.path().filename().string().ends_with("_rCURRENT.log")) continue;
      std::ifstream in(entry.path());
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }
  std::size_t log_count(std::string_view needle) {
    const std::string text = log_text();
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds limit, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_count(needle) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The body of a GET to the service's stream proxy, from inside its network.
  std::string proxy_get(const std::string& path) {
    std::smatch bound;
    const std::string log = log_text();
    if (!std::regex_search(log, bound, std::regex(R"(\[Proxy\] listening on [0-9.]+:([0-9]+))"))) return {};
    std::optional<testing::NetnsSandbox::Entered> inside;
    if (sandbox_->available()) inside.emplace(*sandbox_);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(bound[1].str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!::write(socket, request.data(), request.size());
      char buffer[4096];
      for (ssize_t got; (got = ::read(socket, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(socket);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }

  void write_sources(const std::vector<sources::LibrarySource>& list) {
    std::ofstream(data() / "library_sources.json") << sources::serialize_sources(list);
  }

  static constexpr const char* kEnrichmentOrigins[] = {"CORVANE_API_ORIGIN", "CORVANE_COVER_ART_ORIGIN",
                                                       "CORVANE_CATALOG_SEARCH_ORIGIN", "CORVANE_WIKI_ORIGIN"};
  testing::RefusingPort refusing_;
  fs::path dir_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
};

sources::LibrarySource source(std::string id, std::string path) {
  sources::LibrarySource made;
  made.id = std::move(id);
  made.path = std::move(path);
  made.label = made.id;
  return made;
}

std::optional<std::int64_t> catalogue_albums() {
  auto db = local_library::library_sqlite::open_library_connection(true);
  if (!db) return std::nullopt;
  auto albums = local_library::commands::count_canonical_albums(*db);
  if (!albums) return std::nullopt;
  return *albums;
}

TEST_F(ServiceLibrary, a_first_start_scans_the_sources_and_a_handoff_gives_the_catalogue_back) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg to make audio files";
  const fs::path music = dir_ / "music";
  for (int track = 1; track <= 2; ++track) {
    fixtures::AudioSpec spec;
    spec.seconds = 1;
    spec.tags = {{"title", "Song " + std::to_string(track)}, {"artist", "Quiet Band"}, {"album", "First Light"},
                 {"track", std::to_string(track)}};
    ASSERT_TRUE(fixtures::make_audio_file(music / "First Light" / (std::to_string(track) + ".flac"), spec));
  }
  write_sources({source("src-1", music.string())});

  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[local-core] service catalog init ready", 30s));
  ASSERT_TRUE(wait_for_log("[quiet-open] empty catalog \u2014 scheduling first-install walk for 1 source(s)", 30s));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && catalogue_albums().value_or(0) < 1) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(catalogue_albums(), 1);
  EXPECT_FALSE(log_text().find("service pass failed") != std::string::npos) << log_text();
  // The service owns its sign-in's refresh: its scan starts the enrichment worker here.
  EXPECT_TRUE(wait_for_log("[enrichment] background worker started pid=" + std::to_string(service->pid()), 30s))
      << log_text();
  // Remote clients browse the catalogue through the service's proxy.
  const auto page = nlohmann::json::parse(proxy_get("/api/catalog/albums?limit=10"), nullptr, false);
  ASSERT_TRUE(page.is_object()) << proxy_get("/api/catalog/albums?limit=10");
  ASSERT_EQ(page["albums"].size(), 1u) << page.dump();
  EXPECT_EQ(page["albums"][0]["title"], "First Light") << page.dump();
  EXPECT_FALSE(page["albums"][0]["machine_id"].get<std::string>().empty());
  const auto stats = nlohmann::json::parse(proxy_get("/api/catalog/stats"), nullptr, false);
  ASSERT_TRUE(stats.is_object());
  EXPECT_TRUE(stats["stats"].is_object()) << stats.dump();
  // The run lets go of its scan lock once its cleanup passes are done.
  const fs::path db_path = local_core_adapter::local_core_db_path();
  const fs::path scan_lock = local::db::lock_liveness::sibling_path(db_path, ".scan.lock");
  while (std::chrono::steady_clock::now() < deadline && local::db::lock_liveness::read_lock_holder_pid(scan_lock)) {
    std::this_thread::sleep_for(100ms);
  }

  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(15s), 0));
  EXPECT_EQ(log_count("[local-core] prepare_service_shutdown_for_handoff"), 1u);
  // The wall's boot snapshot is rewritten from the catalogue the service hands back.
  EXPECT_EQ(log_count("[boot_snapshot] persisted 1 tile(s) on service_shutdown_handoff"), 1u) << log_text();
  // No lock file beside the catalogue names the service any longer: the application takes
  // the catalogue over at once.
  for (const char* suffix : {".migrate.lock", ".scan.lock"}) {
    const auto holder = local::db::lock_liveness::read_lock_holder_pid(
        local::db::lock_liveness::sibling_path(db_path, suffix));
    EXPECT_NE(holder, std::optional<std::uint32_t>(static_cast<std::uint32_t>(service->pid()))) << suffix;
  }
  EXPECT_TRUE(local::db::migration_lock::DbMigrationLock::acquire_exclusive(db_path, 1s).ok());
  EXPECT_TRUE(local::db::scan_lock::DbScanLock::acquire_exclusive(db_path, 1s).ok());
}

std::optional<std::int64_t> catalogue_count(const std::string& sql, const std::string& parameter = {}) {
  auto db = local_library::library_sqlite::open_library_connection(true);
  if (!db) return std::nullopt;
  auto counted = parameter.empty() ? db->query_one<std::int64_t>(sql) : db->query_one<std::int64_t>(sql, parameter);
  if (!counted) return std::nullopt;
  return *counted;
}

std::optional<std::int64_t> scan_runs_of(const fs::path& folder) {
  return catalogue_count("SELECT COUNT(*) FROM scan_runs r JOIN folders f ON f.id = r.folder_id WHERE f.path = ?1",
                         folder.string());
}

TEST_F(ServiceLibrary, after_a_restart_only_a_source_changed_on_disk_is_scanned_again) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg to make audio files";
  auto add_track = [&](const std::string& source, int track) {
    fixtures::AudioSpec spec;
    spec.seconds = 0.5;
    spec.tags = {{"title", source + " " + std::to_string(track)}, {"artist", "Band " + source},
                 {"album", "Album " + source}, {"track", std::to_string(track)}};
    return fixtures::make_audio_file(dir_ / "music" / source / "Album" / (std::to_string(track) + ".flac"), spec);
  };
  ASSERT_TRUE(add_track("steady", 1));
  ASSERT_TRUE(add_track("moving", 1));
  write_sources({source("steady", (dir_ / "music" / "steady").string()),
                 source("moving", (dir_ / "music" / "moving").string())});
  const fs::path db_path = local_core_adapter::local_core_db_path();
  const fs::path scan_lock = local::db::lock_liveness::sibling_path(db_path, ".scan.lock");
  // One service run up to the quiet-open line, then until its scan has written `tracks` tracks
  // and let go of the scan lock.
  auto run_until_idle = [&](std::string_view quiet_open_line, std::int64_t tracks) {
    auto service = start_service();
    EXPECT_TRUE(wait_for_log(quiet_open_line, 60s)) << log_text();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (catalogue_count("SELECT COUNT(*) FROM tracks").value_or(0) < tracks ||
            local::db::lock_liveness::read_lock_holder_pid(scan_lock))) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
    EXPECT_TRUE(exited_with(service->wait_exit(15s), 0));
  };

  run_until_idle("[quiet-open] empty catalog \u2014 scheduling first-install walk for 2 source(s)", 2);
  ASSERT_EQ(scan_runs_of(dir_ / "music" / "steady"), 1);
  ASSERT_EQ(scan_runs_of(dir_ / "music" / "moving"), 1);

  // A track copied into the existing album folder a while after the last scan.
  ASSERT_TRUE(add_track("moving", 2));
  const fs::path album = dir_ / "music" / "moving" / "Album";
  fs::last_write_time(album, fs::last_write_time(album) + std::chrono::minutes(5));
  run_until_idle("[quiet-open] source moving digest changed \u2014 scheduling verification walk", 3);
  EXPECT_EQ(catalogue_count("SELECT COUNT(*) FROM tracks"), 3);
  EXPECT_EQ(log_count("[quiet-open] source steady unchanged \u2014 zero rewalk"), 1u);
  EXPECT_EQ(scan_runs_of(dir_ / "music" / "steady"), 1);
  EXPECT_EQ(scan_runs_of(dir_ / "music" / "moving"), 2);
  EXPECT_EQ(log_count("service pass failed"), 0u) << log_text();
}

// Remote clients read the live catalogue through the service's proxy, never the snapshot that
// the wall holds while a scan runs: with a scan of another process under way (its scan lock
// held here) after the service's own scan left a snapshot held, the album pages and statistics
// are the catalogue's own, with no held marks.
TEST_F(ServiceLibrary, while_a_scan_runs_remote_clients_read_the_live_catalogue_not_the_held_snapshot) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg to make audio files";
  fixtures::AudioSpec spec;
  spec.seconds = 0.5;
  spec.tags = {{"title", "Song 1"}, {"artist", "Quiet Band"}, {"album", "First Light"}, {"track", "1"}};
  ASSERT_TRUE(fixtures::make_audio_file(dir_ / "music" / "First Light" / "1.flac", spec));
  write_sources({source("src-1", (dir_ / "music").string())});
  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[boot_snapshot] persisted 1 tile(s) on scan_complete", 60s)) << log_text();
  const fs::path db_path = local_core_adapter::local_core_db_path();
  std::optional<local::db::scan_lock::DbScanLock> scanning;
  {
    auto taken = local::db::scan_lock::DbScanLock::acquire_exclusive(db_path, 30s);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    scanning.emplace(std::move(*taken));
  }
  const auto page = nlohmann::json::parse(proxy_get("/api/catalog/albums?limit=10"), nullptr, false);
  ASSERT_TRUE(page.is_object() && page["albums"].size() == 1u) << page.dump();
  EXPECT_FALSE(page.contains("held_during_scan")) << page.dump();
  EXPECT_EQ(page["albums"][0]["track_count"], 1) << page.dump();
  const auto stats = nlohmann::json::parse(proxy_get("/api/catalog/stats"), nullptr, false);
  ASSERT_TRUE(stats.is_object() && stats["stats"].is_object()) << stats.dump();
  EXPECT_FALSE(stats["stats"].contains("held_during_scan")) << stats.dump();
  scanning.reset();
  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(15s), 0));
}

// The tag reader warns of an ID3v2 tag whose first frame is damaged (the file reads as untagged);
// the service's scan counts such warnings in its warning session, which logs the first of them
// in full and only counts the others, instead of each reaching the log as it is.
TEST_F(ServiceLibrary, damaged_id3_tags_of_a_scan_are_counted_in_its_warning_session) {
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg to make audio files";
  for (int track = 1; track <= 2; ++track) {
    fixtures::AudioSpec spec;
    spec.format = fixtures::AudioFormat::mp3;
    spec.seconds = 0.5;
    spec.tags = {{"title", "Song " + std::to_string(track)}, {"artist", "Band"}};
    const fs::path file = dir_ / "music" / "Tapes" / (std::to_string(track) + ".mp3");
    ASSERT_TRUE(fixtures::make_audio_file(file, spec));
    // The first frame's id, right behind the 10-byte tag header, made unreadable.
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekp(10);
    bytes.write("\x01\xff\xee", 3);
  }
  write_sources({source("src-1", (dir_ / "music").string())});
  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[boot_snapshot] persisted 1 tile(s) on scan_complete", 60s)) << log_text();
  EXPECT_EQ(log_count("scan tag warn (first of session) class=tag_reader_tag_parse"), 1u) << log_text();
  EXPECT_EQ(log_count("holds no readable frame"), 1u) << log_text();
  EXPECT_EQ(log_count("[taglib]"), 0u) << "a counted warning is not logged as it is";
  EXPECT_EQ(ask("prepare_shutdown", testing::kShutdownReplyLimit), R"({"draining":true,"ok":true})");
  EXPECT_TRUE(exited_with(service->wait_exit(15s), 0));
}

TEST_F(ServiceLibrary, the_engine_opens_only_once_a_peer_migration_has_ended) {
  const fs::path db_path = local_core_adapter::local_core_db_path();
  std::optional<local::db::migration_lock::DbMigrationLock> peer;
  {
    auto held = local::db::migration_lock::DbMigrationLock::acquire_exclusive(db_path, 1s);
    ASSERT_TRUE(held.ok()) << held.error().message;
    peer.emplace(std::move(*held));
  }
  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[Service] all services running", 30s));
  // The other tasks answer while the engine waits.
  EXPECT_EQ(ask("ping"), R"({"pong":true})");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_count("[local-core] service catalog init ready"), 0u);
  peer.reset();
  EXPECT_TRUE(wait_for_log("[local-core] service catalog init ready", 30s));
  EXPECT_TRUE(service->running());
}

TEST_F(ServiceLibrary, an_unreadable_sources_file_starts_the_service_with_no_sources_and_says_what_to_do) {
  std::ofstream(data() / "library_sources.json") << "{ not json";
  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[Service] all services running", 30s));
  EXPECT_EQ(log_count("[Service] Local library not configured \u2014 open Corvane and add a library source to enable "
                      "remote playback"),
            1u);
  EXPECT_EQ(log_count("[Service] loaded 0 library sources"), 1u);
  EXPECT_TRUE(service->running());
}

TEST_F(ServiceLibrary, edits_of_the_sources_file_reach_the_service_list_once_per_real_change) {
  auto service = start_service();
  ASSERT_TRUE(wait_for_log("[Sources] watching", 30s));
  EXPECT_EQ(log_count("[Service] loaded 0 library sources"), 1u);
  const sources::LibrarySource a = source("a", "/srv/a");
  const sources::LibrarySource b = source("b", "/srv/b");
  auto settle = [] { std::this_thread::sleep_for(700ms); };

  write_sources({a, b});
  EXPECT_TRUE(wait_for_log("[Sources] reloaded 2 sources from disk", 5s));
  // The same bytes again, a stranger file and one in a sub-folder: nothing to reload.
  write_sources({a, b});
  std::ofstream(data() / "other.json") << "{}";
  fs::create_directories(data() / "nested");
  std::ofstream(data() / "nested" / "library_sources.json") << sources::serialize_sources({a});
  settle();
  EXPECT_EQ(log_count("[Sources] reloaded"), 1u);

  std::ofstream(data() / "library_sources.json") << "{ not json";
  EXPECT_TRUE(wait_for_log("[Sources] failed to reload after file change:", 5s));
  // A replacement by rename is picked up, and so is the file's removal and re-creation.
  std::ofstream(data() / "sources.tmp") << sources::serialize_sources({a});
  fs::rename(data() / "sources.tmp", data() / "library_sources.json");
  EXPECT_TRUE(wait_for_log("[Sources] reloaded 1 sources from disk", 5s));
  settle();
  const std::size_t before_removal = log_count("[Sources] reloaded");
  fs::remove(data() / "library_sources.json");
  settle();
  EXPECT_EQ(log_count("[Sources] reloaded"), before_removal) << "a removal alone reloads nothing";
  write_sources({b});
  EXPECT_TRUE(wait_for_log("[Sources] reloaded 1 sources from disk", 5s, 2));
  EXPECT_TRUE(service->running());
}

}  // namespace
}  // namespace corvane
