#include "logging/tracing_bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::tracing_bridge {
namespace {

using tracing::Field;
using tracing::Level;

struct Recorded {
  std::vector<std::pair<logging::Level, std::string>> text;
  std::vector<std::pair<std::string, std::string>> diagnostic;
  std::vector<std::pair<std::string, std::string>> phases;
  struct EnginePhase {
    std::string name;
    std::uint64_t start;
    std::uint64_t duration;
    std::optional<std::string> detail;
  };
  std::vector<EnginePhase> engine_phases;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : layer_(make_filter(), make_outputs()) {}

  static EventFilter make_filter() { return *EventFilter::parse(kFilterText); }
  Outputs make_outputs() {
    Outputs outputs;
    outputs.text_log = [this](logging::Level level, std::string_view line) {
      seen_.text.emplace_back(level, std::string(line));
    };
    outputs.diagnostic = [this](std::string_view message, std::string_view target) {
      seen_.diagnostic.emplace_back(std::string(message), std::string(target));
    };
    outputs.phase_event = [this](std::string_view name, std::string_view detail) {
      seen_.phases.emplace_back(std::string(name), std::string(detail));
    };
    outputs.record_engine_phase = [this](std::string_view name, std::uint64_t start,
                                         std::uint64_t duration,
                                         std::optional<std::string_view> detail) {
      seen_.engine_phases.push_back(
          {std::string(name), start, duration,
           detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt});
    };
    outputs.boot_elapsed_ms = [this] { return elapsed_ms_; };
    return outputs;
  }

  void send(Level level, std::string_view target, std::string_view message,
            std::vector<Field> fields = {}) {
    if (!layer_.enabled(level, target)) return;
    layer_.on_event(tracing::Event{level, target, message, fields});
  }

  Recorded seen_;
  std::uint64_t elapsed_ms_ = 0;
  ConnectorLogLayer layer_;
};

TEST(TracingBridgeFilter, engine_info_passes_debug_does_not_and_noisy_targets_need_warn) {
  const EventFilter filter = *EventFilter::parse(kFilterText);
  EXPECT_TRUE(filter.enabled(Level::Info, "corvane_local::jobs"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "corvane_local::jobs"));
  EXPECT_TRUE(filter.enabled(Level::Info, "corvane_connector_core::upnp"));
  EXPECT_FALSE(filter.enabled(Level::Info, "taglib"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "taglib::mpeg"));
  EXPECT_FALSE(filter.enabled(Level::Info, "mdns_sd::service_daemon"));
  EXPECT_EQ(filter.max_level(), Level::Info);
  EXPECT_FALSE(EventFilter::parse("info,corvane_local=loud").ok());
}

TEST_F(BridgeTest, uncurated_engine_info_is_dropped_and_curated_info_reaches_both_logs) {
  send(Level::Info, "corvane_local::scanner", "walk: indexing audio file", {{"path", "/m/a.flac"}});
  EXPECT_TRUE(seen_.text.empty());
  EXPECT_TRUE(seen_.diagnostic.empty());

  send(Level::Info, "corvane_local::scanner", "walk: heartbeat", {{"files", 10}, {"dirs", 2}});
  ASSERT_EQ(seen_.text.size(), 1u);
  EXPECT_EQ(seen_.text[0].first, logging::Level::Info);
  EXPECT_EQ(seen_.text[0].second, "[engine] walk: heartbeat files=10 dirs=2");
  ASSERT_EQ(seen_.diagnostic.size(), 1u);
  EXPECT_EQ(seen_.diagnostic[0].first, "walk: heartbeat files=10 dirs=2");
  EXPECT_EQ(seen_.diagnostic[0].second, "corvane_local::scanner");
}

TEST_F(BridgeTest, engine_warnings_carry_their_class_and_errors_never_do) {
  send(Level::Warn, "corvane_local::db", "write failed: database is locked");
  send(Level::Warn, "corvane_local::db", "Disk I/O error");
  send(Level::Warn, "corvane_local::db", "something odd");
  send(Level::Error, "corvane_local::db", "database is locked for good");
  ASSERT_EQ(seen_.text.size(), 4u);
  EXPECT_EQ(seen_.text[0].second, "[engine:lock] write failed: database is locked");
  EXPECT_EQ(seen_.text[1].second, "[engine:disk] Disk I/O error");
  EXPECT_EQ(seen_.text[2].second, "[engine] something odd");
  EXPECT_EQ(seen_.text[3].first, logging::Level::Error);
  EXPECT_EQ(seen_.text[3].second, "[engine] database is locked for good");
  EXPECT_EQ(seen_.diagnostic.size(), 4u);
}

TEST_F(BridgeTest, logged_lines_are_sanitised) {
  send(Level::Warn, "corvane_local::library", "mail to someone@example.com failed");
  ASSERT_EQ(seen_.text.size(), 1u);
  EXPECT_EQ(seen_.text[0].second.find("someone@example.com"), std::string::npos);
  EXPECT_EQ(seen_.diagnostic[0].first.find("someone@example.com"), std::string::npos);
}

TEST_F(BridgeTest, migration_milestones_feed_the_phase_table_and_the_log) {
  send(Level::Info, "corvane_local::db::migration_state", "[migration] run started");
  send(Level::Info, "corvane_local::db::migration_state", "[migration] phase",
       {{"version", "012_x"}, {"phase", "applying"}, {"attempt", 2}});
  send(Level::Info, "corvane_local::db::migration_state",
       "[migration] completed — removed migrate.state.json");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"migration_resume", "action=run_started attempt=0"},
      {"migration_resume_step", "version=012_x step=applying attempt=2"},
      {"migration_resume", "action=completed"}};
  EXPECT_EQ(seen_.phases, expected);
  EXPECT_EQ(seen_.text.size(), 3u);
}

TEST_F(BridgeTest, boot_phase_events_record_an_engine_phase_and_write_nothing) {
  elapsed_ms_ = 100;
  send(Level::Info, "corvane_local::boot_e4", "db open",
       {{"phase", "db_open"}, {"duration_ms", std::uint64_t{250}}});
  send(Level::Info, "corvane_local::boot_e4", "x", {{"duration_ms", "+oops"}});
  ASSERT_EQ(seen_.engine_phases.size(), 2u);
  EXPECT_EQ(seen_.engine_phases[0].name, "db_open");
  EXPECT_EQ(seen_.engine_phases[0].start, 0u);
  EXPECT_EQ(seen_.engine_phases[0].duration, 250u);
  EXPECT_EQ(seen_.engine_phases[1].name, "engine");
  EXPECT_EQ(seen_.engine_phases[1].duration, 0u);
  EXPECT_EQ(seen_.engine_phases[1].start, 100u);
  EXPECT_TRUE(seen_.text.empty());
  EXPECT_TRUE(seen_.diagnostic.empty());
}

TEST_F(BridgeTest, tag_reader_warnings_are_logged_under_its_name_and_its_info_is_dropped) {
  send(Level::Info, "taglib", "MPEG: Using bitrate");
  send(Level::Warn, "taglib", "MPEG: invalid frame");
  ASSERT_EQ(seen_.text.size(), 1u);
  EXPECT_EQ(seen_.text[0].second, "[taglib] MPEG: invalid frame");
  EXPECT_TRUE(seen_.diagnostic.empty());
}

TEST_F(BridgeTest, short_and_foreign_targets_are_ignored) {
  send(Level::Error, "abc", "short target");
  send(Level::Error, "corvane_connector_core::upnp", "not the engine");
  EXPECT_TRUE(seen_.text.empty());
}

TEST(TracingBridgeVisitor, debug_message_loses_quotes_and_debug_field_keeps_them) {
  EventVisitor visitor;
  visitor.record(Field::debug("message", "\"quoted message\""));
  visitor.record(Field::debug("path", "\"/a\""));
  visitor.record(Field("count", 3));
  EXPECT_EQ(visitor.into_line(), "quoted message path=\"/a\" count=3");
}

TEST(TracingBridgeClassifiers, warn_classes_and_curation_follow_their_tables) {
  EXPECT_EQ(engine_warn_class("no such column: x"), "schema");
  EXPECT_EQ(engine_warn_class("migration lock busy"), "schema");
  EXPECT_EQ(engine_warn_class("read STALLED"), "io_timeout");
  EXPECT_EQ(engine_warn_class("EACCES on open"), "permission");
  EXPECT_EQ(engine_warn_class("database disk image is malformed"), "disk");
  EXPECT_EQ(engine_warn_class("file is corrupt"), "integrity");
  EXPECT_FALSE(engine_warn_class("nothing to see").has_value());
  EXPECT_TRUE(engine_info_is_curated("claimed job x"));
  EXPECT_TRUE(engine_info_is_curated("writer batch flush batch_len=3"));
  EXPECT_FALSE(engine_info_is_curated("x walk: begin"));
  EXPECT_TRUE(engine_info_is_curated("walk: begin root=/m"));
  EXPECT_FALSE(engine_info_is_curated("walk: entering dir /m walk: begin"));
  EXPECT_EQ(parse_duration_ms("+12"), 12u);
  EXPECT_EQ(parse_duration_ms("-1"), 0u);
  EXPECT_EQ(parse_duration_ms("99999999999999999999999"), 0u);
}

}  // namespace
}  // namespace corvane::tracing_bridge
