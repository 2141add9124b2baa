// The fast local-art pass and the artwork repair stay out of the way of a scan of this process
// and of a catalogue reset, in every program, with nothing installed first.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "corvane-local/io.hpp"
#include "fixtures/audio_fixtures.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/cover_passes/local_art_pass.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/local_core_test_support.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"

namespace corvane::local_library::local_art_pass {
namespace {

class LocalArtPassRefusal : public ::testing::Test, protected local_core_test::OwnEngineHandle {
 protected:
  void TearDown() override {
    catalog_reset_priority::clear_catalog_reset_priority(core());
    core().scan_activity.slot_held.store(false);
  }
};

TEST_F(LocalArtPassRefusal, a_latched_reset_parks_the_pass_and_a_running_scan_refuses_it) {
  catalog_reset_priority::signal_catalog_reset_priority(core());
  ASSERT_TRUE(local::io::catalog_reset_priority(*core().scan_session));
  auto parked = run_fast_local_art_pass(core(), {1}, "test");
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().message, "parked for catalog reset");
  catalog_reset_priority::clear_catalog_reset_priority(core());

  core().scan_activity.slot_held.store(true);
  auto refused = run_fast_local_art_pass(core(), {1}, "test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "scan in progress");
  // The repair outside the scan's own clean-up waits for a later turn; nothing fails.
  EXPECT_TRUE(run_deferred_artwork_post_path_repair(core()));
}

class LocalArtPassWriter : public local_core_test::LocalCoreTest {};

bool waiting_in_writer_queue(local_core_adapter::LocalCoreHandle& core, std::string_view label) {
  const nlohmann::json snapshot = bounded_writer::catalog_writer_queue_diagnostic_snapshot(core);
  for (const auto& entry : snapshot["entries"]) {
    if (entry["label"].get<std::string>() == label && entry["phase"] == "waiting") return true;
  }
  return false;
}

TEST_F(LocalArtPassWriter, a_batch_waits_for_the_catalogue_writer_turn_and_shows_in_its_queue) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  if (!fixtures::have_ffmpeg()) GTEST_SKIP() << "needs ffmpeg";
  ASSERT_TRUE(commands::ensure_library_read_initialized(core()).ok());
  auto db = sqlite::Database::open(local_core_adapter::local_core_db_path().string(), sqlite::open_flags::kReadWrite);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->set_busy_timeout(5s).ok());
  const fs::path track = root_ / "music" / "Album" / "01.flac";
  fixtures::AudioSpec spec;
  spec.seconds = 0.5;
  ASSERT_TRUE(fixtures::make_audio_file(track, spec));
  ASSERT_TRUE(fixtures::run_quietly({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "color=c=blue:s=64x64", "-frames:v", "1", (track.parent_path() / "folder.jpg").string()}));
  const std::string rows =
      "INSERT INTO folders(id, path) VALUES (1, '" + (root_ / "music").string() + "');"
      "INSERT INTO artists(id, name, sort_name) VALUES (1, 'A', 'A');"
      "INSERT INTO albums(id, title, sort_title, album_artist_id, track_count, created_at, updated_at) "
      "VALUES (10, 'T', 'T', 1, 1, 'x', 'x');"
      "INSERT INTO files(id, folder_id, absolute_path, relative_path, file_name, extension, size_bytes, modified_at) "
      "VALUES (1, 1, '" + track.string() + "', 'Album/01.flac', '01.flac', 'flac', 1, 'x');"
      "INSERT INTO tracks(id, file_id, title, sort_title, album_id, status) VALUES (1, 1, 't', 't', 10, 'present');";
  ASSERT_TRUE(db->exec(rows).ok());

  // Another writer holds the turn for as long as the test wants.
  std::optional<bounded_writer::WriteQueueGuard> holder(*bounded_writer::WriteQueueGuard::acquire_inner(core(), "enrich_artist_update"));
  auto pass = std::async(std::launch::async, [this] { return run_fast_local_art_pass(core(), {1}, "test"); });
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    queued = waiting_in_writer_queue(core(), kWriterLabel);
    if (!queued && pass.wait_for(5ms) == std::future_status::ready) break;
  }
  EXPECT_TRUE(queued) << "the batch did not wait for the writer turn";
  EXPECT_EQ(*db->query_one<bool>("SELECT artwork_id IS NULL FROM albums WHERE id = 10"), true)
      << "a cover was stored while another writer held the turn";
  holder.reset();
  auto report = pass.get();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->covers_from_local, 1u);
  EXPECT_EQ(*db->query_one<bool>("SELECT artwork_id IS NOT NULL FROM albums WHERE id = 10"), true);
  db->close();
}

}  // namespace
}  // namespace corvane::local_library::local_art_pass
