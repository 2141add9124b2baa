// The edit command bodies on a scanned catalogue: track and album edits change what the reads
// answer and raise the version; unknown ids and edits during a scan are refused without a
// write; covers come only from the library's folders or as decodable bytes; removal and
// clean-up of missing files; an album merged by an edit.

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../covers/cover_test_support.hpp"
#include "common/base64.hpp"
#include "corvane-local/io.hpp"
#include "local_library/commands/album_edit_commands.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/writes/change_log.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "scanned_catalog_fixture.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::local_library::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::track_tags;
using namespace std::chrono_literals;

// The diagnostic events of one name written since `watch` began, as their data objects.
std::vector<json> events_named(const discovery_test::LogWatch& watch, std::string_view name) {
  std::vector<json> found;
  for (const std::string& line : watch.lines_with(name)) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("msg", "") == name) found.push_back(event.value("data", json()));
  }
  return found;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class AlbumEditCommandsTest : public test::ScannedCatalogTest {
 protected:
  void SetUp() override {
    ScannedCatalogTest::SetUp();
    music_ = fs::canonical(root_) / "Music";
    put(music_ / "A/Alpha/01.flac", track_tags("One", "Artist A", "Alpha", 1));
    put(music_ / "A/Alpha/02.flac", track_tags("Two", "Artist A", "Alpha", 2));
    put(music_ / "B/Beta/01.flac", track_tags("Solo", "Artist B", "Beta", 1));
    scan_folder(music_);
    register_sources({{"src-music", music_}});
  }
  json album(const std::string& title) {
    auto read = local_library_get_album(core(), album_stable_id(title));
    EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
    return read.ok() ? *read : json();
  }
  std::int64_t version() {
    auto db = writable();
    return *catalog_version(db);
  }
  fs::path music_;
  CatalogMutationSlot mutation_slot_;
};

TEST_F(AlbumEditCommandsTest, track_and_album_edits_show_in_reads_and_raise_the_version) {
  const std::string track_id = std::to_string(count("SELECT id FROM tracks WHERE title = 'One'"));
  const std::int64_t before = version();
  UpdateTrackInput track{.id = track_id, .title = "Uno", .track_number = 7};
  auto edited = local_library_update_track(core(), track);
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  const json track_reply = json::parse(*edited);
  EXPECT_EQ(track_reply["fields_updated"], json({"title", "track_number"}));
  EXPECT_GT(track_reply["new_catalog_version"].get<std::int64_t>(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'Uno' AND sort_title = 'uno' AND track_number = 7"), 1);

  const std::string alpha = album_stable_id("Alpha");
  const std::string cover = cover_test::image_bytes(64, 64, 3, vips::Format::Png);
  UpdateAlbumInput input{.id = alpha, .year = 1999, .album_artist = "New Artist", .genre = " Rock; Pop ",
                         .cover_bytes_b64 = base64::encode(cover_test::as_span(cover)), .cover_mime = "image/png"};
  auto album_edit = local_library_update_album(core(), input);
  ASSERT_TRUE(album_edit.ok()) << album_edit.error().message;
  const json reply = json::parse(*album_edit);
  EXPECT_EQ(reply["fields_updated"], json({"year", "album_artist", "cover_art", "genre"}));
  EXPECT_TRUE(reply["cover_hash"].is_string());
  const json read = album("Alpha");
  EXPECT_EQ(read["album"]["year"], 1999);
  EXPECT_EQ(read["album"]["artist_name"], "New Artist");
  EXPECT_EQ(read["album"]["genre"], "Rock; Pop");
  EXPECT_EQ(read["version"], reply["new_catalog_version"]);
}

TEST_F(AlbumEditCommandsTest, unknown_ids_bad_covers_and_edits_during_a_scan_write_nothing) {
  const std::int64_t before = version();
  for (const std::string& id : {std::string("999999"), std::string("local:track:0123456789abcdef")}) {
    auto answer = local_library_update_track(core(), {.id = id, .title = "x"});
    ASSERT_FALSE(answer.ok()) << id;
    EXPECT_NE(answer.error().message.find("track not found (" + id + ")"), std::string::npos) << answer.error().message;
  }
  // A decimal id with no album row is refused before anything is written, a cover included
  // (which would otherwise be stored for an album that is not there).
  const std::string png = cover_test::image_bytes(32, 32, 3, vips::Format::Png);
  auto no_album = local_library_update_album(
      core(), {.id = "999999", .year = 1, .cover_bytes_b64 = base64::encode(cover_test::as_span(png)),
               .cover_mime = "image/png"});
  ASSERT_FALSE(no_album.ok());
  EXPECT_NE(no_album.error().message.find("album not found (999999)"), std::string::npos) << no_album.error().message;

  // A cover outside the library's folders, a non-image and plain http are all refused.
  const fs::path secret = root_ / "secret.png";
  local::testing::write_file(secret, local::testing::Bytes(100, 7));
  const fs::path not_image = music_ / "A/Alpha/notes.jpg";
  local::testing::write_file(not_image, local::testing::Bytes(4000, 1));
  const std::string alpha = album_stable_id("Alpha");
  for (const UpdateAlbumInput& input : {UpdateAlbumInput{.id = alpha, .cover_path = secret.string()},
                                        UpdateAlbumInput{.id = alpha, .cover_path = not_image.string()},
                                        UpdateAlbumInput{.id = alpha, .cover_url = "http://127.0.0.1:1/c.jpg"}}) {
    auto answer = local_library_update_album(core(), input);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_TRUE(json::parse(*answer)["cover_hash"].is_null());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM artwork WHERE source = 'external'"), 0);
  EXPECT_EQ(version(), before);

  // During a scan the edit is refused with the code the page retries on, not dropped behind
  // a success-shaped answer.
  core().scan_activity.slot_held.store(true);
  auto busy = local_library_update_track(core(),
                                         {.id = std::to_string(count("SELECT MIN(id) FROM tracks")), .title = "x"});
  auto busy_album = local_library_update_album(core(), {.id = alpha, .title = "x"});
  core().scan_activity.slot_held.store(false);
  for (const auto* answer : {&busy, &busy_album}) {
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(json::parse(answer->error().message)["code"], "library_busy_scanning");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'x'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'x'"), 0);
  EXPECT_EQ(version(), before);
}

TEST_F(AlbumEditCommandsTest, removal_and_cleanup_of_missing_files) {
  const std::string beta = album_stable_id("Beta");
  auto removed = local_library_remove_album(core(), mutation_slot_, beta);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  const auto reply = nlohmann::ordered_json::parse(*removed);
  EXPECT_EQ(reply.begin().key(), "albumId");
  EXPECT_EQ(reply["albumId"], beta);
  EXPECT_EQ(reply["tracksDeleted"], 1);
  EXPECT_FALSE(local_library_get_album(core(), beta).ok());
  auto again = local_library_remove_album(core(), mutation_slot_, beta);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "album not found for id '" + beta + "'");
  EXPECT_FALSE(local::io::catalog_reset_priority(*core().scan_session));

  auto db = writable();
  ASSERT_TRUE(db.exec("UPDATE files SET status = 'missing' WHERE absolute_path LIKE '%/02.flac'").ok());
  auto cleaned = local_library_cleanup_missing_files(core(), mutation_slot_);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().message;
  const json counts = json::parse(*cleaned);
  EXPECT_EQ(counts["filesRemoved"], 1);
  EXPECT_EQ(counts["tracksRemoved"], 1);
  EXPECT_EQ(counts["albumsRemoved"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_FALSE(local::io::catalog_reset_priority(*core().scan_session));
}

// A background writer inside the queue when an album is removed: the removal latches the
// priority, waits in the drain until that writer has left (reporting as it waits), then writes
// under the user's writer turn and clears the priority.
TEST_F(AlbumEditCommandsTest, a_removal_drains_the_background_writers_before_it_writes) {
  const auto watch = discovery_test::watch_diagnostic_log();
  std::future<Status> background;
  std::future<Result<std::string>> removal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Let go on every way out (before the futures wait), so that a failed check does not leave
  // the writer inside.
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } let_go{release};
  background = std::async(std::launch::async, [&] {
    return bounded_writer::run_catalog_write_status(core(), "local_art_pass", [released](sqlite::Database&) -> Status {
      released.wait();
      return {};
    });
  });
  ASSERT_TRUE(wait_until([&] { return core().write_queue.foreign_active.load() == 1; }));

  const std::string beta = album_stable_id("Beta");
  removal = std::async(std::launch::async, [&] { return local_library_remove_album(core(), mutation_slot_, beta); });
  // The first report comes after two seconds of waiting, naming the writer still inside.
  ASSERT_TRUE(wait_until([&] { return !events_named(watch, "catalog_reset_drain_waiting").empty(); }))
      << "the removal did not wait for the background writer";
  EXPECT_EQ(removal.wait_for(0ms), std::future_status::timeout) << "the removal wrote beside a background writer";
  EXPECT_EQ(events_named(watch, "catalog_reset_drain_waiting").front()["foreign_queue_depth"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Beta'"), 1);
  // Meanwhile a background writer is turned away at the door.
  auto parked = bounded_writer::run_catalog_write_status(core(), "orphan_catalog_cleanup",
                                                         [](sqlite::Database&) -> Status { return {}; });
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error().message, "parked for catalog reset");

  let_go.now();
  ASSERT_TRUE(background.get());
  auto removed = removal.get();
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Beta'"), 0);
  EXPECT_EQ(events_named(watch, "catalog_reset_drain_complete").size(), 1u);
  EXPECT_EQ(events_named(watch, "catalog_reset_priority"),
            (std::vector<json>{{{"active", true}, {"latched", true}}, {{"active", false}, {"latched", false}}}));
  EXPECT_FALSE(bounded_writer::reset_priority_latched(core()));
  EXPECT_EQ(bounded_writer::writer_queue_depth(core().write_queue), 0);
}

// An edit while the boot task still warms the engine is refused and queues a reset, which
// holds the background writers only until the engine has started.
TEST_F(AlbumEditCommandsTest, a_removal_while_the_engine_starts_queues_a_reset_released_once_it_has_started) {
  const auto watch = discovery_test::watch_diagnostic_log();
  const std::string beta = album_stable_id("Beta");
  core().boot_snapshot.machinery.store(boot_library_machinery::kRunning);
  auto refused = local_library_remove_album(core(), mutation_slot_, beta);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(json::parse(refused.error().message)["code"], "library_still_starting");
  EXPECT_EQ(events_named(watch, "catalog_reset_queued_still_starting"), (std::vector<json>{{{"op", 1}}}));
  EXPECT_TRUE(bounded_writer::reset_priority_latched(core())) << "background writers are not parked meanwhile";

  core().boot_snapshot.machinery.store(boot_library_machinery::kComplete);
  EXPECT_TRUE(wait_until([&] { return !bounded_writer::reset_priority_latched(core()); }))
      << "the queued reset kept the background writers parked after the engine started";
  EXPECT_EQ(core().pending_reset_op.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE title = 'Beta'"), 1);
  EXPECT_TRUE(local_library_remove_album(core(), mutation_slot_, beta).ok());
}

// While the boot task warms the engine and no boot snapshot can paint, an edit is told to try
// again; a reset holding the priority writes all the same.
TEST_F(AlbumEditCommandsTest, an_edit_while_the_engine_starts_is_refused_as_busy_unless_a_reset_has_priority) {
  const std::string track_id = std::to_string(count("SELECT id FROM tracks WHERE title = 'One'"));
  core().boot_snapshot.machinery.store(boot_library_machinery::kRunning);
  auto busy = local_library_update_track(core(), {.id = track_id, .title = "Uno"});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(json::parse(busy.error().message)["code"], "library_busy") << busy.error().message;
  core().boot_snapshot.machinery.store(boot_library_machinery::kComplete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'Uno'"), 0);

  core().boot_snapshot.machinery.store(boot_library_machinery::kRunning);
  catalog_reset_priority::signal_catalog_reset_priority(core());
  auto edited = local_library_update_track(core(), {.id = track_id, .title = "Uno"});
  catalog_reset_priority::clear_catalog_reset_priority(core());
  core().boot_snapshot.machinery.store(boot_library_machinery::kComplete);
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE title = 'Uno'"), 1);
}

TEST_F(AlbumEditCommandsTest, reread_shows_the_fixed_tags_and_settles_the_files_skip) {
  // An earlier read of 02.flac failed and left it on the skip list; the user then fixed its tags.
  const fs::path fixed = music_ / "A/Alpha/02.flac";
  {
    auto db = writable();
    ASSERT_TRUE(db.execute("INSERT INTO scan_skips(file_path, reason_code, reason_detail, category, first_seen_at, "
                           "last_seen_at) VALUES (?1, 'tag_read', 'earlier read failed', 'tag_error', 'x', 'x')",
                           fixed.string())
                    .ok());
  }
  put(fixed, track_tags("Deux", "Artist A", "Alpha", 2));

  auto reread = local_library_reread_album(core(), album_stable_id("Alpha"));
  ASSERT_TRUE(reread.ok()) << reread.error().message;
  EXPECT_EQ(json::parse(*reread)["jobsProcessed"], 2);
  const json read = album("Alpha");
  std::vector<std::string> titles;
  for (const json& track : read["tracks"]) titles.push_back(track["title"].get<std::string>());
  EXPECT_EQ(titles, (std::vector<std::string>{"One", "Deux"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM staged_tags"), 0);
}

TEST_F(AlbumEditCommandsTest, reread_of_a_dsd_file_still_unreadable_keeps_it_on_the_skip_list) {
  // Its metadata cannot be read: it is catalogued from its name alone and needs attention.
  local::testing::write_file(music_ / "C/Gamma/01.dsf", local::testing::Bytes(4096, 7));
  scan_folder(music_);
  const std::string parked =
      "SELECT COUNT(*) FROM scan_skips WHERE resolved_at IS NULL AND reason_code = 'tag_parse_parked' "
      "AND file_path LIKE '%/Gamma/01.dsf'";
  ASSERT_EQ(count(parked), 1);

  auto reread = local_library_reread_album(core(), album_stable_id("Gamma"));
  ASSERT_TRUE(reread.ok()) << reread.error().message;
  EXPECT_EQ(json::parse(*reread)["jobsProcessed"], 1);
  EXPECT_EQ(count(parked), 1);
}

TEST_F(AlbumEditCommandsTest, rfc3339_time_uses_an_offset_and_whole_groups_of_fraction_digits) {
  const std::string now = rfc3339_utc_now();
  ASSERT_TRUE(now.ends_with("+00:00")) << now;
  const auto dot = now.find('.');
  const std::size_t digits = dot == std::string::npos ? 0 : now.size() - 6 - dot - 1;
  EXPECT_TRUE(digits == 0 || digits == 3 || digits == 6 || digits == 9) << now;
}

}  // namespace
}  // namespace corvane::local_library::commands
