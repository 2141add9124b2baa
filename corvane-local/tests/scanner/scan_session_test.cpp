// The values of the scan in progress, and who keeps them.

#include <gtest/gtest.h>

#include "corvane-local/scanner/session.hpp"
#include "support/engine_fixture.hpp"

namespace corvane::local::scanner {
namespace {

class ScanSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_scan_cancel(session_); }
  void TearDown() override {
    session_.walk_phase.clear_poison();
    clear_scan_cancel(session_);
  }

  ScanSession session_;
};

TEST_F(ScanSessionTest, a_fresh_session_is_idle) {
  EXPECT_EQ(walk_phase(session_), "idle");
  EXPECT_EQ(walk_current_path(session_), "");
  EXPECT_EQ(walk_elapsed_secs(session_), 0u);
  EXPECT_EQ(walk_progress_detail(session_), (WalkProgressDetail{"", 0, 0, 0, "idle"}));
}

TEST_F(ScanSessionTest, cancel_request_reports_its_previous_value_and_survives_a_display_reset) {
  EXPECT_FALSE(request_scan_cancel(session_));
  EXPECT_TRUE(request_scan_cancel(session_));
  set_walk_phase(session_, "walk");
  set_walk_current_path(session_, "/music/a");
  set_walk_started_now(session_);
  session_.walk_entries_seen.store(4);

  reset_walk_progress_display(session_);
  EXPECT_TRUE(scan_cancel_requested(session_));
  EXPECT_EQ(walk_phase(session_), "idle");
  EXPECT_EQ(walk_current_path(session_), "");
  EXPECT_EQ(session_.walk_entries_seen.load(), 4u);

  session_.probed_album_dirs.lock()->insert("/music/a");
  warn_session::record_scan_tag_warn(session_.tag_warnings, "harvest_cap", "/music/a/cover.jpg", "too large");
  session_.relinked.store(3);
  session_.hash_bytes.store(30);
  session_.hash_files.store(2);
  clear_scan_cancel(session_);
  EXPECT_FALSE(scan_cancel_requested(session_));
  EXPECT_EQ(session_.walk_entries_seen.load(), 0u);
  EXPECT_TRUE(session_.probed_album_dirs.lock()->empty());
  EXPECT_TRUE(warn_session::scan_tag_warn_snapshot(session_.tag_warnings).empty());
  EXPECT_EQ(session_.relinked.load() + session_.hash_bytes.load() +
                session_.hash_files.load(),
            0u);
}

TEST_F(ScanSessionTest, poisoned_phase_lock_reads_unknown_and_ignores_updates) {
  try {
    auto guard = session_.walk_phase.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(session_.walk_phase.is_poisoned());
  set_walk_phase(session_, "walk");
  EXPECT_EQ(walk_phase(session_), "unknown");
  session_.walk_audio_files.store(7);
  set_walk_current_path(session_, "/music");
  const WalkProgressDetail detail = walk_progress_detail(session_);
  EXPECT_EQ(detail.audio_files, 7u);
  EXPECT_EQ(detail.current_path, "/music");
  EXPECT_EQ(detail.phase, "unknown");
}

// The program hands its record to every engine it opens: a reopened engine goes on with it,
// while an engine opened without one starts from its own idle record.
TEST(ScanSessionOwner, an_engine_records_into_the_session_it_was_opened_with_and_a_reopened_one_keeps_it) {
  testing::TempDir dir;
  const auto config = testing::config_in(dir.path());
  const auto program_session = std::make_shared<ScanSession>();
  {
    auto engine = LocalLibrary::open(config, nullptr, program_session);
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    EXPECT_EQ(&engine->scan_session(), program_session.get());
    set_walk_phase(engine->scan_session(), "walk");
    set_walk_current_path(engine->scan_session(), "/music/a");
  }
  {
    auto reopened = LocalLibrary::open(config, nullptr, program_session);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message;
    EXPECT_EQ(walk_phase(reopened->scan_session()), "walk");
    EXPECT_EQ(walk_current_path(reopened->scan_session()), "/music/a");
  }
  {
    auto read_only = LocalLibrary::open_degraded_read_only(config, program_session);
    ASSERT_TRUE(read_only.ok()) << read_only.error().message;
    EXPECT_EQ(&read_only->scan_session(), program_session.get());
  }
  auto own = LocalLibrary::open(config);
  ASSERT_TRUE(own.ok()) << own.error().message;
  EXPECT_NE(&own->scan_session(), program_session.get());
  EXPECT_EQ(walk_phase(own->scan_session()), "idle");
}

TEST_F(ScanSessionTest, now_is_utc_with_an_explicit_offset) {
  const std::string stamp = now();
  EXPECT_NE(stamp.find("+00:00"), std::string::npos) << stamp;
  EXPECT_EQ(stamp.find('Z'), std::string::npos) << stamp;
}

}  // namespace
}  // namespace corvane::local::scanner
