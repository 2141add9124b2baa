// The catalogue writer queue and the reset priority: who is let in, what the queue reports,
// writer pressure, and the drain a reset waits in.

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "support/log_test_support.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library {
namespace {

using namespace std::chrono_literals;
namespace writer = bounded_writer;
namespace reset = catalog_reset_priority;

class WriterQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)log_test::process_text_log_path(); }
  void TearDown() override {
    reset::clear_catalog_reset_priority(core_);
    local::io::clear_write_mutex_holder(*core_.scan_session);
  }
  // The engine handle whose queue these writers enter.
  local_core_adapter::LocalCoreHandle core_;
  void hold_engine_writer(std::string label, std::chrono::milliseconds held_for) {
    auto slot = core_.scan_session->write_mutex_holder.lock();
    *slot = local::io::WriteMutexHolder{std::move(label), std::chrono::steady_clock::now() - held_for};
  }
};

TEST_F(WriterQueueTest, reset_priority_turns_background_writers_away_and_admits_edits) {
  EXPECT_EQ(writer::catalog_writer_queue_diagnostic_snapshot(core_).dump(),
            R"({"entries":[],"foreign_active":0,"foreign_waiters":0,"mutation_active":0,"mutation_waiters":0})");
  reset::signal_catalog_reset_priority(core_);
  EXPECT_TRUE(local::io::catalog_reset_priority(*core_.scan_session)) << "the engine sees the latch too";
  auto refused = writer::WriteQueueGuard::acquire_inner(core_, "local_art_pass");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "parked for catalog reset");
  EXPECT_EQ(writer::foreign_queue_depth(core_.write_queue), 0);
  // The latch is this catalogue's: another handle's background writer goes on.
  {
    local_core_adapter::LocalCoreHandle other;
    EXPECT_TRUE(writer::WriteQueueGuard::acquire_inner(other, "local_art_pass"));
  }

  {
    auto edit = writer::WriteQueueGuard::acquire_inner(core_, "catalog_mutation");
    ASSERT_TRUE(edit);
    const nlohmann::json snapshot = writer::catalog_writer_queue_diagnostic_snapshot(core_);
    EXPECT_EQ(snapshot["mutation_active"], 1);
    ASSERT_EQ(snapshot["entries"].size(), 1u);
    EXPECT_EQ(snapshot["entries"][0]["class"], "catalog_mutation");
    EXPECT_EQ(snapshot["entries"][0]["phase"], "active");
    EXPECT_EQ(snapshot["entries"][0]["pid"], static_cast<std::uint32_t>(::getpid()));
    auto holder = local::io::write_mutex_holder_snapshot(*core_.scan_session);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->first, "catalog_writer:catalog_mutation");
    // A user edit holding the writer does not keep a reset's drain waiting.
    EXPECT_TRUE(reset::drain_background_catalog_writers(core_));
  }
  EXPECT_FALSE(local::io::write_mutex_holder_snapshot(*core_.scan_session));
  EXPECT_EQ(writer::catalog_writer_queue_diagnostic_snapshot(core_)["entries"].size(), 0u);

  reset::clear_catalog_reset_priority(core_);
  EXPECT_FALSE(local::io::catalog_reset_priority(*core_.scan_session));
  auto admitted = writer::WriteQueueGuard::acquire_inner(core_, "local_art_pass");
  EXPECT_TRUE(admitted);
}

TEST_F(WriterQueueTest, waiters_are_counted_and_listed_until_they_leave) {
  std::optional<writer::WriteQueueGuard> first(*writer::WriteQueueGuard::acquire_inner(core_, "enrich_artist_update"));
  std::promise<void> entered;
  std::thread second([&] {
    auto guard = writer::WriteQueueGuard::acquire_inner(core_, "local_art_pass");
    ASSERT_TRUE(guard);
    entered.set_value();
  });
  for (int i = 0; i < 200 && core_.write_queue.foreign_waiters.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  const nlohmann::json snapshot = writer::catalog_writer_queue_diagnostic_snapshot(core_);
  EXPECT_EQ(snapshot["foreign_waiters"], 1);
  EXPECT_EQ(snapshot["foreign_active"], 1);
  ASSERT_EQ(snapshot["entries"].size(), 2u);
  EXPECT_EQ(snapshot["entries"][0]["phase"], "active");
  EXPECT_EQ(snapshot["entries"][1]["label"], "local_art_pass");
  EXPECT_EQ(snapshot["entries"][1]["phase"], "waiting");
  EXPECT_TRUE(writer::catalog_write_pressure_high(core_));
  EXPECT_EQ(reset::classify_contention_holder(core_), "enrichment");
  first.reset();
  entered.get_future().wait();
  second.join();
  EXPECT_EQ(writer::foreign_queue_depth(core_.write_queue), 0);
  EXPECT_EQ(writer::catalog_writer_queue_diagnostic_snapshot(core_)["entries"].size(), 0u);
}

TEST_F(WriterQueueTest, pressure_and_holder_class_follow_the_engine_writer) {
  EXPECT_FALSE(writer::catalog_write_pressure_high(core_));
  hold_engine_writer("scanner/batch", 1500ms);
  EXPECT_FALSE(writer::catalog_write_pressure_high(core_)) << "a short hold is no pressure";
  hold_engine_writer("scanner/batch", 2100ms);
  EXPECT_TRUE(writer::catalog_write_pressure_high(core_));

  struct Case {
    const char* label;
    const char* holder;
  };
  const Case cases[] = {
      {"catalog_writer:orphan_catalog_cleanup", "orphan_cleanup"},
      {"catalog_writer:catalog_mutation", "catalog_writer_queue"},
      {"catalog_writer:local_art_pass", "local_art_pass"},
      {"Background_FRESHNESS", "freshness"},
      {"src/LIBRARY.RS:120", "freshness"},
      {"stable_id_backfill", "stable_id_maintenance"},
      {"parallel_drain_writer", "scan"},
  };
  for (const Case& c : cases) {
    hold_engine_writer(c.label, 0ms);
    EXPECT_EQ(reset::classify_contention_holder(core_), c.holder) << c.label;
  }
  local::io::clear_write_mutex_holder(*core_.scan_session);
  EXPECT_EQ(reset::classify_contention_holder(core_), "unknown");
}

TEST_F(WriterQueueTest, the_drain_waits_for_a_foreign_writer_and_signals_once) {
  const auto latched_lines = [] {
    std::size_t latched = 0;
    for (const auto& line : log_test::read_lines(log_test::process_text_log_path())) {
      latched += line.find("catalog reset priority latched") != std::string::npos;
    }
    return latched;
  };
  const std::size_t before = latched_lines();
  reset::signal_catalog_reset_priority(core_);
  reset::signal_catalog_reset_priority(core_);
  hold_engine_writer("enrich_artist_lookup", 0ms);
  std::thread release([this] {
    std::this_thread::sleep_for(150ms);
    local::io::clear_write_mutex_holder(*core_.scan_session);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(reset::drain_background_catalog_writers(core_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  release.join();
  // A writer that never leaves: the drain gives up instead of holding the reset for ever.
  hold_engine_writer("enrich_artist_lookup", 0ms);
  auto stuck = reset::drain_background_catalog_writers(core_, 100ms);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().message.find("did not stand down"), std::string::npos);
  EXPECT_EQ(latched_lines(), before + 1) << "a second signal is a no-op";
}

TEST(ResetPriorityTexts, errors_library_commands_answer_meanwhile) {
  EXPECT_EQ(commands::kRebuildingError,
            R"({"code":"library_rebuilding","message":"Rebuilding library","scan_active":false})");
  const auto starting = nlohmann::json::parse(reset::library_still_starting_error());
  EXPECT_EQ(starting["code"], "library_still_starting");
  EXPECT_EQ(starting["message"], "Library engine is still starting \u2014 reset queued and will run when ready");
}

}  // namespace
}  // namespace corvane::local_library
