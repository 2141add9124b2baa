#include "logging/log_files.hpp"

#include <atomic>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "support/log_test_support.hpp"
#include "logging/connector_log_sink.hpp"

namespace corvane::logging {
namespace {

using log_test::read_lines;
using log_test::read_text;
using log_test::ScopedEnv;
using log_test::TempDirTest;
using log_test::write_text;

class LoggingTest : public TempDirTest {};

TEST_F(LoggingTest, listing_orders_current_primary_rotated_by_number_then_other_matches) {
  for (const char* name : {"CorvaneConnector_r00002.log", "CorvaneConnector_rCURRENT.log",
                           "CorvaneConnector.log", "CorvaneConnector_r00000.log",
                           "CorvaneConnector_rX.log", "Other.log", "CorvaneConnector_r00001.txt"}) {
    write_text(root_ / name, "x");
  }
  std::vector<std::string> names;
  for (const auto& path : list_connector_log_files(root_)) names.push_back(path.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"CorvaneConnector_rCURRENT.log",
                                             "CorvaneConnector.log", "CorvaneConnector_r00000.log",
                                             "CorvaneConnector_r00002.log",
                                             "CorvaneConnector_rX.log"}));
  EXPECT_TRUE(list_connector_log_files(root_ / "missing").empty());
}

TEST(ConnectorLogSortKey, classifies_file_names) {
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  const std::pair<const char*, Key> cases[] = {
      {"CorvaneConnector_rCURRENT.log", {0, 0}},
      {"CorvaneConnector.log", {0, 1}},
      {"CorvaneConnector_r00042.log", {1, 42}},
      {"CorvaneConnector_r+7.log", {1, 7}},
      {"CorvaneConnector_r4294967295.log", {1, 4294967295u}},
      {"CorvaneConnector_r4294967296.log", {2, 0}},
      {"CorvaneConnector_r.log", {2, 0}},
      {"CorvaneConnector_r+.log", {2, 0}},
      {"CorvaneConnector_r-1.log", {2, 0}},
      {"CorvaneConnector_r1a.log", {2, 0}},
  };
  for (const auto& [name, key] : cases) {
    EXPECT_EQ(connector_log_sort_key(std::filesystem::path("/logs") / name), key) << name;
  }
}

TEST(ProcessAwareFormat, writes_tag_local_time_with_micros_and_offset_level_target_and_site) {
  ScopedEnv zone("TZ", "XYZ-05:30");
  ::tzset();
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  std::string line;
  process_aware_format(line, at,
                       Record{Level::Warn, "corvane_connector_core::upnp", "connector-core/src/upnp.cpp",
                              12, "[SSDP] gone"});
  std::string unnamed;
  process_aware_format(unnamed, at, Record{Level::Trace, "", "", 0, "m"});
  ::unsetenv("TZ");
  ::tzset();

  const std::string tag(process_tag());
  EXPECT_EQ(line, tag + " [2023-11-15 03:43:20.123456 +05:30] WARN [corvane_connector_core::upnp] "
                        "connector-core/src/upnp.cpp:12: [SSDP] gone");
  EXPECT_EQ(unnamed, tag + " [2023-11-15 03:43:20.123456 +05:30] TRACE [<unnamed>] <unnamed>:0: m");
}

// The process-wide logger starts once per process, so the tests that need it unstarted or
// start it run in a forked child that first forgets whatever the test process started.
TEST_F(LoggingTest, panic_line_before_start_is_tagged_unknown_in_a_private_file) {
  ScopedEnv home("HOME", root_.string());
  ScopedEnv state_home("XDG_STATE_HOME", std::nullopt);
  EXPECT_EXIT(
      {
        reset_for_tests();
        append_panic_line_sync("[panic] boom");
        append_panic_line_sync("second");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto logs = root_ / ".local" / "state" / "corvane" / "logs";
  const auto path = logs / "CorvaneConnector_rCURRENT.log";
  EXPECT_EQ(active_connector_log_path(), path);
  EXPECT_EQ(primary_log_path(), logs / "CorvaneConnector.log");
  EXPECT_EQ(read_text(path), "[unknown:0] [panic] boom\n[unknown:0] second\n");
  EXPECT_EQ(log_test::mode_of(path), 0600u);
  EXPECT_EQ(log_test::mode_of(logs), 0700u);
}

TEST_F(LoggingTest, without_home_logs_go_to_a_private_runtime_folder_never_tmp) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv state_home("XDG_STATE_HOME", std::nullopt);
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", root_.string());
    EXPECT_EQ(log_dir(), root_ / "corvane" / "logs");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv support("CORVANE_SUPPORT_DIR", (root_ / "data").string());
  EXPECT_EQ(log_dir(), root_ / "data" / "logs");
}

std::shared_ptr<spdlog::logger> logger_over(std::shared_ptr<ConnectorLogSink> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_level(spdlog::level::trace);
  return logger;
}

TEST_F(LoggingTest, rotation_moves_the_current_file_to_the_next_number_and_keeps_the_newest) {
  write_text(root_ / "CorvaneConnector_rCURRENT.log", "kept from before\n");
  auto sink = ConnectorLogSink::open(root_, "CorvaneConnector", 400, 2);
  ASSERT_TRUE(sink.ok());
  auto logger = logger_over(*sink);
  for (int i = 0; i < 40; ++i) logger->info("line {:03}", i);

  std::vector<std::string> names;
  for (const auto& path : list_connector_log_files(root_)) names.push_back(path.filename());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "CorvaneConnector_rCURRENT.log");
  const auto first_kept = connector_log_sort_key(root_ / names[1]).second;
  EXPECT_GE(first_kept, 2u);
  EXPECT_EQ(connector_log_sort_key(root_ / names[2]).second, first_kept + 1);
  for (const auto& name : names) {
    EXPECT_LE(std::filesystem::file_size(root_ / name), 400u) << name;
  }
  // The newest lines read in order from the oldest kept file to the current one.
  std::vector<std::string> kept;
  for (const auto& name : {names[1], names[2], names[0]}) {
    for (const auto& line : read_lines(root_ / name)) kept.push_back(line);
  }
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(kept[i].ends_with(fmt::format(": line {:03}", 40 - kept.size() + i))) << kept[i];
  }
  EXPECT_EQ(read_text(root_ / "CorvaneConnector_rCURRENT.log").find("kept from before"),
            std::string::npos);
}

TEST_F(LoggingTest, two_writers_sharing_the_log_lose_no_line_across_rotations) {
  constexpr int kLinesPerWriter = 400;
  auto run_writer = [&](const char* name) {
    auto sink = ConnectorLogSink::open(root_, "CorvaneConnector", 2'000, 1'000);
    ASSERT_TRUE(sink.ok());
    auto logger = logger_over(*sink);
    for (int i = 0; i < kLinesPerWriter; ++i) logger->info("{} {:04}", name, i);
  };
  std::thread gui(run_writer, "gui");
  std::thread service(run_writer, "service");
  gui.join();
  service.join();

  std::multiset<std::string> seen;
  for (const auto& path : list_connector_log_files(root_)) {
    EXPECT_LE(std::filesystem::file_size(path), 2'000u) << path;
  }
  const std::regex message(R"(: ((gui|service) \d{4})$)");
  for (const auto& path : list_connector_log_files(root_)) {
    for (const auto& line : read_lines(path)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(line, match, message)) << line;
      seen.insert(match[1]);
    }
  }
  EXPECT_EQ(seen.size(), 2u * kLinesPerWriter);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 2u * kLinesPerWriter);
}

TEST_F(LoggingTest, started_logger_appends_to_the_current_file_with_tag_and_level_filter) {
  write_text(root_ / "CorvaneConnector_rCURRENT.log", "old line\n");
  EXPECT_EXIT(
      {
        reset_for_tests();
        init_rotating_logger(root_, "CorvaneConnector");
        init_rotating_logger_inner(root_ / "second", "CorvaneConnector", false, true);
        CORVANE_LOG_INFO("corvane_connector_core::upnp", "[SSDP] info line");
        CORVANE_LOG_DEBUG("corvane_connector_core::upnp", "[SSDP] debug line");
        CORVANE_LOG_INFO("mdns_sd::service_daemon", "daemon info");
        CORVANE_LOG_WARN("mdns_sd::service_daemon", "daemon warn");
        std::_Exit(enabled(Level::Info, "x") && !enabled(Level::Debug, "x") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines;
  for (const auto& line : read_lines(root_ / "CorvaneConnector_rCURRENT.log")) {
    // The tracing bridge, started with the logger, reports itself.
    if (line.find("[corvane_connector_core::tracing_bridge]") == std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "old line");
  const std::string tag = "[service:";
  EXPECT_TRUE(lines[1].starts_with(tag)) << lines[1];
  EXPECT_NE(lines[1].find(" INFO [corvane_connector_core::logging] connector-core/src/logging/logging.cpp:"),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("[logging] rotating file logger \u2192 " + root_.string() +
                                 "/CorvaneConnector_rCURRENT.log (50 MB cap, 5 rotated files)"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with(tag));
  EXPECT_TRUE(lines[2].ends_with("[SSDP] info line")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("daemon warn")) << lines[3];
  EXPECT_FALSE(std::filesystem::exists(root_ / "second"));
}

TEST_F(LoggingTest, repeated_tag_reader_bitrate_warning_is_written_once_and_counted) {
  EXPECT_EXIT(
      {
        reset_for_tests();
        init_rotating_logger_inner(root_, "CorvaneConnector", false, false);
        for (int i = 0; i < 30; ++i) {
          CORVANE_LOG_WARN("taglib::mpeg", "MPEG: Using bitrate to estimate duration ({})", i);
        }
        CORVANE_LOG_WARN("taglib::mpeg", "another warning");
        const auto warnings = mpeg_bitrate_warnings();
        std::_Exit(warnings.first ? static_cast<int>(warnings.second) : 100);
      },
      ::testing::ExitedWithCode(29), "");
  const std::string text = read_text(root_ / "CorvaneConnector_rCURRENT.log");
  EXPECT_NE(text.find("[gui:"), std::string::npos);
  EXPECT_NE(text.find("estimate duration (0)"), std::string::npos);
  EXPECT_EQ(text.find("estimate duration (1)"), std::string::npos);
  EXPECT_NE(text.find("another warning"), std::string::npos);
}

}  // namespace
}  // namespace corvane::logging
