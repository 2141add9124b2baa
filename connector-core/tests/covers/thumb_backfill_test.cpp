#include "covers/thumb_backfill.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "covers/backfill_walker.hpp"
#include "covers/cover_cache.hpp"
#include "covers/cover_catalog.hpp"
#include "covers/thumb_cache.hpp"
#include "cover_test_support.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::thumb_cache {
namespace {

using cover_test::as_span;
using cover_test::image_bytes;

bool settled(sqlite::Database& db) {
  auto answer = art_completion_corpus_settled(db);
  EXPECT_TRUE(answer.ok()) << answer.error().message;
  return answer && *answer;
}

constexpr BackfillPacing kFast{.pressure_wait = std::chrono::milliseconds(0),
                               .pass_pause_unit = std::chrono::milliseconds(1),
                               .album_pause = std::chrono::milliseconds(0)};

class BackfillTest : public cover_test::CatalogueTest {
 protected:
  NoBackfillListener fast_{kFast};

  // An album whose artwork row names `bytes` (stored in the cover cache when `cached`).
  void add_album(int id, const std::string& bytes, bool cached, const std::string& source = "embedded") {
    const std::string hash = cover_cache::sha256_hex(as_span(bytes));
    if (cached) {
      const auto path = cover_cache::cover_path(hash, "jpg");
      log_test::write_text(path, bytes);
    }
    exec("INSERT OR IGNORE INTO artwork(id, source, mime_type, file_path, hash) VALUES (" + std::to_string(id) + ", '" +
         source + "', 'image/jpeg', '', '" + hash + "');"
         "INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, artwork_id) VALUES ('x', 'x', " + std::to_string(id) + ", 'A" +
         std::to_string(id) + "', 'a', 'k" + std::to_string(id) + "', (SELECT id FROM artwork WHERE hash = '" + hash + "'))");
  }
  std::optional<std::string> key_of(int album) {
    return engine_->with_write_connection([&](sqlite::Database& db) {
      auto key = db.query_one<std::optional<std::string>>("SELECT cover_art_thumb_hash FROM albums WHERE id = ?1", album);
      return key ? *key : std::optional<std::string>();
    });
  }
};

// A wipe replaces the catalogue file: while its marker is pending the walk neither purges keys
// from nor writes thumbnails into the catalogue about to go.
TEST_F(BackfillTest, a_walk_while_a_wipe_is_pending_leaves_the_catalogue_alone) {
  const std::string stub = "00000000000000aa";
  add_album(1, image_bytes(64, 64, 3, vips::Format::Jpeg), true);
  add_album(2, image_bytes(80, 80, 3, vips::Format::Jpeg), true);
  exec("UPDATE albums SET cover_art_thumb_hash = '" + stub + "' WHERE id = 1");
  log_test::write_text(thumb_path_for_key(stub), std::string(400, 'x'));
  ASSERT_TRUE(local_library::catalog_wipe_marker::write_wipe_pending_marker(local_library::catalog_wipe_marker::FullWipe{}).ok());

  auto ran = run_thumb_backfill(core(), fast_);
  std::filesystem::remove(local_library::catalog_wipe_marker::marker_path());
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().message, local_library::commands::kRebuildingError);
  EXPECT_EQ(key_of(1), stub);
  EXPECT_EQ(key_of(2), std::nullopt);
}

TEST_F(BackfillTest, every_album_with_art_gets_a_thumbnail_and_the_run_settles) {
  const std::string jpeg = image_bytes(400, 300, 3, vips::Format::Jpeg);
  const std::string png = image_bytes(300, 400, 4, vips::Format::Png);
  add_album(1, jpeg, true);
  add_album(2, png, true);
  std::string corrupt = image_bytes(500, 500, 3, vips::Format::Jpeg);
  corrupt.replace(20, 400, std::string(400, '\0'));
  corrupt.resize(600);
  add_album(3, corrupt, true);
  add_album(4, image_bytes(50, 50, 3, vips::Format::Jpeg), false);  // no bytes anywhere

  auto ran = run_thumb_backfill(core(), fast_);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(key_of(1), cover_cache::sha256_hex(as_span(jpeg)).substr(0, 16));
  EXPECT_TRUE(thumb_key_is_grid_ready(*key_of(1)));
  EXPECT_TRUE(thumb_key_is_grid_ready(*key_of(2)));
  // A cover that cannot be decoded and one that cannot be found end as placeholders: the walk
  // goes on past them and the wall stops waiting.
  EXPECT_EQ(key_of(3), std::string(kPlaceholderKey));
  EXPECT_EQ(key_of(4), std::string(kPlaceholderKey));
  EXPECT_EQ(read_corpus_purge_marker(), "v2:4:0");
  auto db = cover_catalog::open_read(core());
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(settled(*db));
  auto record = read_art_completion_settled(*db);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ((*record)->art_scope_total, 4);
  EXPECT_TRUE((*record)->settled_at.ends_with("+00:00")) << (*record)->settled_at;

  note_catalog_ingest_for_art(core(), 0);
  EXPECT_TRUE(settled(*db));
  note_catalog_ingest_for_art(core(), 1);
  EXPECT_FALSE(settled(*db));
}

TEST_F(BackfillTest, a_shared_cover_gives_its_key_to_every_album_and_a_bad_record_does_not_block) {
  const std::string jpeg = image_bytes(200, 200, 3, vips::Format::Jpeg);
  add_album(1, jpeg, true);
  const auto key = ensure_thumbnail(as_span(jpeg));
  ASSERT_TRUE(key);
  exec("UPDATE albums SET cover_art_thumb_hash = '" + *key + "' WHERE id = 1;"
       "INSERT INTO albums(created_at, updated_at, id, title, sort_title, identity_key, artwork_id) VALUES ('x', 'x', 2, 'B', 'b', 'k2', 1);"
       "INSERT INTO library_meta(key, value) VALUES ('art_completion_settled_v1', '{not json')");
  auto ran = run_thumb_backfill(core(), fast_);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(key_of(2), *key);
  auto db = cover_catalog::open_read(core());
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(settled(*db));
}

// The program going stops the walk between albums: what it did not walk is not swept to the
// placeholder, and the art is not recorded as complete, so the next start walks again.
TEST_F(BackfillTest, a_walk_stopped_by_its_owner_marks_nothing_done) {
  add_album(1, image_bytes(64, 64, 3, vips::Format::Jpeg), true);
  add_album(2, image_bytes(50, 50, 3, vips::Format::Jpeg), false);  // no bytes anywhere
  std::stop_source owner_going;
  owner_going.request_stop();

  EXPECT_FALSE(run_thumb_backfill(core(), fast_, owner_going.get_token()).ok());
  EXPECT_NE(key_of(2), std::string(kPlaceholderKey));
  EXPECT_EQ(read_corpus_purge_marker(), std::nullopt);
  auto db = cover_catalog::open_read(core());
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(settled(*db));

  ASSERT_TRUE(run_thumb_backfill(core(), fast_).ok());
  EXPECT_EQ(key_of(2), std::string(kPlaceholderKey));
}

TEST_F(BackfillTest, lasting_pressure_trips_the_breaker_with_a_checkpoint) {
  for (int id = 1; id <= 3; ++id) add_album(id, image_bytes(60 + id, 60, 3, vips::Format::Jpeg), true);
  exec("UPDATE albums SET cover_art_thumb_hash = '0000000000000001' WHERE id = 1");
  class ScanAlwaysRunning final : public NoBackfillListener {
   public:
    ScanAlwaysRunning() : NoBackfillListener(BackfillPacing{.pressure_wait = std::chrono::milliseconds(0),
                                                            .pass_pause_unit = std::chrono::milliseconds(1)}) {}
    bool scan_active() override { return true; }
  };
  ScanAlwaysRunning busy;
  const auto watch = discovery_test::watch_text_log();
  auto ran = run_thumb_backfill(core(), busy);
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  EXPECT_EQ(watch.lines_with("[thumb_cache] backfill paused at checkpoint album_id=1 (pressure bound 80 yields)").size(), 3u);
  auto checkpoint = read_backfill_checkpoint(core());
  ASSERT_TRUE(checkpoint.ok());
  EXPECT_EQ(*checkpoint, std::optional<std::int64_t>(1));
  // Albums the breaker kept from being tried are swept to the placeholder at the end.
  EXPECT_EQ(key_of(2), std::string(kPlaceholderKey));
}

// A walk started in the background reports its start-up milestones once it ends: the purge it
// ran, and the whole walk from the first-paint gate on (here at least its start delay).
TEST_F(BackfillTest, a_background_walk_reports_its_purge_and_its_length_from_the_gate) {
  add_album(1, image_bytes(64, 64, 3, vips::Format::Jpeg), true);
  class Recording final : public NoBackfillListener {
   public:
    Recording() : NoBackfillListener(BackfillPacing{.start_delay = std::chrono::milliseconds(40),
                                                    .pressure_wait = std::chrono::milliseconds(0),
                                                    .pass_pause_unit = std::chrono::milliseconds(1),
                                                    .album_pause = std::chrono::milliseconds(0)}) {}
    void record_walk_durations(std::uint64_t purge_ms, std::uint64_t backfill_ms) override {
      purge = purge_ms;
      backfill = backfill_ms;
      reports.fetch_add(1);
    }
    std::atomic<int> reports{0};
    std::atomic<std::uint64_t> purge{999'999}, backfill{0};
  };
  auto listener = std::make_shared<Recording>();
  const BackfillWalker& walker = core().backfill_walker;
  spawn_thumb_backfill_background(core(), listener);
  for (int i = 0; i < 500 && (listener->reports.load() == 0 || walker.in_flight()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(listener->reports.load(), 1);
  EXPECT_TRUE(thumb_key_is_grid_ready(*key_of(1)));
  EXPECT_LT(listener->purge.load(), 999'999u);
  EXPECT_LE(listener->purge.load(), listener->backfill.load());
  EXPECT_GE(listener->backfill.load(), 40u);
}

TEST(BackfillCoverUrl, only_a_url_that_trimmed_begins_with_lower_case_http_or_https_is_downloaded) {
  struct Case {
    const char* cover_url;
    std::optional<std::string_view> downloaded;
  };
  const Case cases[] = {
      {"https://covers.example/a.jpg", "https://covers.example/a.jpg"},
      {"http://covers.example/a.jpg", "http://covers.example/a.jpg"},
      {" \t https://covers.example/a.jpg\r\n", "https://covers.example/a.jpg"},
      {"HTTPS://covers.example/a.jpg", std::nullopt},
      {"Http://covers.example/a.jpg", std::nullopt},
      {"ftp://covers.example/a.jpg", std::nullopt},
      {"file:///music/cover.jpg", std::nullopt},
      {"//covers.example/a.jpg", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(backfill_download_url(c.cover_url), c.downloaded) << '"' << c.cover_url << '"';
}

}  // namespace
}  // namespace corvane::thumb_cache
