#pragma once
// Library sources on disk for the upkeep passes: folders of real FLAC files registered in the
// sources file, scanned through the scan command, and changed the way a user changes them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-local/catalog/model.hpp"
#include "corvane-local/library.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "local_core_test_support.hpp"
#include "local_library/enrichment/worker.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/upkeep/quiet_open.hpp"
#include "local_library/scan_orchestration/scan_after_reply.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_core_test {

// A sign-in whose session is dead: nobody runs the enrichment worker.
class DeadSession final : public local_library::RefreshOwnership {
 public:
  bool session_dead() override { return true; }
  bool service_refresh_owner_active() override { return false; }
  bool handoff_in_progress() override { return false; }
  std::optional<std::uint32_t> service_lock_pid() override { return std::nullopt; }
  bool is_live_service(std::uint32_t) override { return false; }
};

class MusicTreeTest : public LocalCoreTest {
 protected:
  // Who refreshes the sign-in of this test's program: by default nobody runs the enrichment
  // worker after the scans, since it would ask outside services.
  virtual std::shared_ptr<local_library::RefreshOwnership> refresh_ownership() { return std::make_shared<DeadSession>(); }

  void SetUp() override {
    core_ = std::make_shared<local_core_adapter::LocalCoreHandle>(
        local_library::LibraryAreas::Parts{.refresh_ownership = refresh_ownership()});
    LocalCoreTest::SetUp();
    if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg to make audio files";
    library_.emplace(core_);
  }
  void TearDown() override {
    // A scan's work after its reply still asks the probes whether to start a worker.
    EXPECT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60)));
    library_.reset();
    LocalCoreTest::TearDown();
  }

  std::optional<local_library::LibraryRuntime> library_;

  std::string source_path(const std::string& id) const { return (root_ / "music" / id).string(); }

  // One source folder per id, each with one album folder holding `tracks` FLAC files.
  void make_sources(const std::vector<std::string>& ids, int tracks = 1) {
    std::vector<sources::LibrarySource> list;
    for (const std::string& id : ids) {
      for (int track = 1; track <= tracks; ++track) add_track(id, "Album " + id, track);
      sources::LibrarySource source;
      source.id = id;
      source.path = source_path(id);
      source.label = id;
      list.push_back(source);
    }
    register_sources(list);
  }
  void register_sources(const std::vector<sources::LibrarySource>& list) {
    std::filesystem::create_directories(sources::sources_json_path().parent_path());
    std::ofstream(sources::sources_json_path()) << sources::serialize_sources(list);
  }

  void add_track(const std::string& id, const std::string& album, int track) {
    fixtures::AudioSpec spec;
    spec.seconds = 0.5;
    spec.tags = {{"title", album + " " + std::to_string(track)}, {"artist", "Artist " + id}, {"album", album},
                 {"track", std::to_string(track)}};
    const auto file = std::filesystem::path(source_path(id)) / album / (std::to_string(track) + ".flac");
    ASSERT_TRUE(fixtures::make_audio_file(file, spec)) << file;
  }
  // A folder's time moved well past the engine's tolerance, as a copy some time later leaves it.
  static void age_forward(const std::filesystem::path& folder) {
    std::filesystem::last_write_time(folder, std::filesystem::last_write_time(folder) + std::chrono::minutes(5));
  }

  void scan(const std::vector<std::string>& ids) {
    std::vector<scan_orchestration::ScanSource> list;
    for (const std::string& id : ids) list.push_back({id, source_path(id), std::nullopt});
    auto reply = local_library::commands::execute_local_library_scan(core_,
                                                                     list, false);
    ASSERT_TRUE(reply) << reply.error().message;
    // The scan keeps its slot for the passes after its reply; the next step starts after them.
    ASSERT_TRUE(local_library::scan_after_reply::wait_for_scans_finishing_after_reply(core(), std::chrono::seconds(60)));
  }

  std::int64_t count(const std::string& sql) {
    auto engine = local_core_adapter::local_core(core());
    EXPECT_TRUE(engine) << engine.error().message;
    if (!engine) return -1;
    auto reader = (*engine)->read_connection();
    auto counted = reader->query_one<std::int64_t>(sql);
    EXPECT_TRUE(counted) << sql;
    return counted ? *counted : -1;
  }
  std::int64_t tracks() { return count("SELECT COUNT(*) FROM tracks"); }
  std::int64_t runs_of(const std::string& id) {
    auto engine = local_core_adapter::local_core(core());
    if (!engine) return -1;
    auto folder = (*engine)->add_folder(source_path(id));
    if (!folder) return -1;
    return count("SELECT COUNT(*) FROM scan_runs WHERE folder_id = " + std::to_string(folder->id));
  }
};

}  // namespace corvane::local_core_test
