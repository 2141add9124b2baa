#include "logging/diagnostic_log.hpp"

#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/log_test_support.hpp"

namespace corvane::diagnostic_log {
namespace {

using log_test::read_lines;
using log_test::read_text;
using log_test::ScopedEnv;
using log_test::write_text;

class DiagnosticLogTest : public log_test::TempDirTest {
 protected:
  std::filesystem::path log_file() const { return root_ / "Corvane" / "corvane-diagnostic.jsonl"; }
  std::filesystem::path older_file() const {
    return root_ / "Corvane" / "corvane-diagnostic.1.jsonl";
  }
};

// Splits off the time stamp so the rest of the line can be compared exactly.
std::string without_ts(const std::string& line) {
  static const std::regex ts(
      R"re(,"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d"\}$)re");
  std::smatch match;
  if (!std::regex_search(line, match, ts)) return "no ts in: " + line;
  return line.substr(0, static_cast<std::size_t>(match.position(0))) + "}";
}

TEST_F(DiagnosticLogTest, event_keys_are_in_byte_order_with_data_only_when_given) {
  DiagnosticLog log(log_file());
  log.log("info", "system", "plain");
  log.log("warn", "discovery", "with data", nlohmann::json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}});
  log.log("debug", "js:boot", "null data", nlohmann::json(nullptr));
  log.log("error", "library", "caf\u00e9 \"q\" \xff", nlohmann::json("x\ny"));

  const auto lines = read_lines(log_file());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(without_ts(lines[0]), R"({"cat":"system","level":"info","msg":"plain"})");
  EXPECT_EQ(without_ts(lines[1]),
            R"({"cat":"discovery","data":{"alpha":{"a":1,"b":2},"zeta":1},"level":"warn","msg":"with data"})");
  EXPECT_EQ(without_ts(lines[2]), R"({"cat":"js:boot","data":null,"level":"debug","msg":"null data"})");
  // UTF-8 stays unescaped; a stray invalid byte becomes U+FFFD instead of losing the event.
  EXPECT_EQ(without_ts(lines[3]),
            "{\"cat\":\"library\",\"data\":\"x\\ny\",\"level\":\"error\",\"msg\":\"caf\u00e9 "
            "\\\"q\\\" \uFFFD\"}");
}

TEST_F(DiagnosticLogTest, file_is_moved_aside_once_it_holds_five_million_bytes) {
  struct Case {
    std::uintmax_t size_before;
    bool rotates;
  };
  for (const Case& c : {Case{4'999'999, false}, Case{5'000'000, true}}) {
    std::filesystem::remove_all(root_ / "Corvane");
    write_text(older_file(), "previous older generation\n");
    write_text(log_file(), "");
    std::filesystem::resize_file(log_file(), c.size_before);
    DiagnosticLog log(log_file());
    log.log("info", "system", "next");

    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(older_file()), c.size_before);
      ASSERT_EQ(read_lines(log_file()).size(), 1u);
      EXPECT_EQ(without_ts(read_lines(log_file())[0]),
                R"({"cat":"system","level":"info","msg":"next"})");
    } else {
      EXPECT_EQ(read_text(older_file()), "previous older generation\n");
      EXPECT_GT(std::filesystem::file_size(log_file()), c.size_before);
    }
  }
}

TEST_F(DiagnosticLogTest, all_log_paths_list_the_older_generation_only_when_it_exists) {
  DiagnosticLog log(log_file());
  EXPECT_EQ(log.get_all_log_paths(), std::vector<std::filesystem::path>{log_file()});
  write_text(older_file(), "x\n");
  EXPECT_EQ(log.get_all_log_paths(), (std::vector<std::filesystem::path>{log_file(), older_file()}));
}

TEST(DiagnosticLogPaths, rotated_path_puts_one_before_the_extension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/corvane-diagnostic.jsonl", "/d/corvane-diagnostic.1.jsonl"},
      {"/d/events", "/d/events.1.jsonl"},
      {"/d/a.b.c", "/d/a.b.1.c"},
      {"/d/", "/d/corvane-diagnostic.1.jsonl"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(rotated_path(path), expected) << path;
}

TEST(DiagnosticLogPaths, log_path_ignores_the_support_dir_and_avoids_tmp_without_home) {
  ScopedEnv support("CORVANE_SUPPORT_DIR", "/data/elsewhere");
  ScopedEnv data_home("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(log_path(), "/home/ann/.local/share/corvane/corvane-diagnostic.jsonl");
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(log_path(), "/xdg/data/corvane/corvane-diagnostic.jsonl");
  }
  ScopedEnv home("HOME", std::nullopt);
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(log_path(), "/run/user/1000/corvane/corvane-diagnostic.jsonl");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(log_path(), "/data/elsewhere/corvane-diagnostic.jsonl");
}

TEST_F(DiagnosticLogTest, log_file_is_private_and_never_written_through_a_symbolic_link) {
  {
    DiagnosticLog log(log_file());
    log.log("info", "system", "x");
    EXPECT_EQ(log_test::mode_of(log_file()), 0600u);
    EXPECT_EQ(log_test::mode_of(log_file().parent_path()), 0700u);
  }
  std::filesystem::remove(log_file());
  const auto victim = root_ / "victim";
  write_text(victim, "untouched\n");
  std::filesystem::create_symlink(victim, log_file());
  DiagnosticLog log(log_file());
  log.log("info", "system", "must not land in the victim");
  log.log_panic_sync("boom", std::nullopt, "main", "");
  EXPECT_EQ(read_text(victim), "untouched\n");
}

TEST_F(DiagnosticLogTest, once_per_run_writers_suppress_repeats_until_cleared) {
  DiagnosticLog log(log_file());
  EXPECT_TRUE(log.log_device_if_new("uuid:a", "new device"));
  EXPECT_FALSE(log.log_device_if_new("uuid:a", "new device"));
  EXPECT_TRUE(log.log_device_if_new("uuid:b", "other device"));
  log.log_lost_devices_quiet({"uuid:b"});
  EXPECT_TRUE(log.log_device_if_new("uuid:a", "device back"));
  EXPECT_FALSE(log.log_device_if_new("uuid:b", "other device"));

  log.log_nas_online("10.0.0.2");
  const nlohmann::json share{{"share", "music"}};
  EXPECT_TRUE(log.log_nas_offline_if_new("10.0.0.2", "NAS offline", &share));
  EXPECT_FALSE(log.log_nas_offline_if_new("10.0.0.2", "NAS offline", &share));
  log.log_nas_online("10.0.0.2");
  log.log_nas_online("10.0.0.2");

  EXPECT_TRUE(log.log_hog_transient_if_new("dac", "hog busy"));
  EXPECT_FALSE(log.log_hog_transient_if_new("dac", "hog busy"));
  EXPECT_TRUE(log.log_hog_unsupported_if_new("dac", "hog unsupported"));
  EXPECT_FALSE(log.log_hog_unsupported_if_new("dac", "hog unsupported"));

  std::vector<std::string> lines;
  for (const auto& line : read_lines(log_file())) lines.push_back(without_ts(line));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"cat":"discovery","level":"info","msg":"new device"})",
                       R"({"cat":"discovery","level":"info","msg":"other device"})",
                       R"({"cat":"discovery","level":"info","msg":"device back"})",
                       R"({"cat":"library","data":{"share":"music"},"level":"warn","msg":"NAS offline"})",
                       R"({"cat":"library","level":"info","msg":"NAS back online: 10.0.0.2"})",
                       R"({"cat":"format","level":"warn","msg":"hog busy"})",
                       R"({"cat":"format","level":"warn","msg":"hog unsupported"})",
                   }));
}

TEST_F(DiagnosticLogTest, panic_event_carries_its_fields_and_raw_lines_are_verbatim) {
  DiagnosticLog log(log_file());
  log.log_panic_sync("index out of range", std::nullopt, "corvane-zelto-bridge", "  0: main");
  log.log_panic_sync("boom", std::string_view("src/a.cpp:3:9"), "main", "");
  log.write_raw_line(R"({"already":"built"})");
  const auto lines = read_lines(log_file());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_ts(lines[0]),
            R"({"cat":"system","data":{"backtrace":"  0: main","location":null,"payload":"index out of range","thread":"corvane-zelto-bridge"},"level":"error","msg":"panic"})");
  EXPECT_EQ(without_ts(lines[1]),
            R"({"cat":"system","data":{"backtrace":"","location":"src/a.cpp:3:9","payload":"boom","thread":"main"},"level":"error","msg":"panic"})");
  EXPECT_EQ(lines[2], R"({"already":"built"})");
}

// The desktop application and the background service append to the same file, each through
// its own writer.
TEST_F(DiagnosticLogTest, second_writer_follows_the_file_after_the_other_rotates) {
  DiagnosticLog gui(log_file());
  DiagnosticLog service(log_file());
  gui.write_raw_line("gui before");
  service.write_raw_line("service before");
  std::filesystem::resize_file(log_file(), kRotateAtBytes);
  gui.write_raw_line("gui after rotation");
  service.write_raw_line("service after rotation");
  EXPECT_EQ(read_lines(log_file()),
            (std::vector<std::string>{"gui after rotation", "service after rotation"}));
  EXPECT_EQ(std::filesystem::file_size(older_file()), kRotateAtBytes);
}

TEST_F(DiagnosticLogTest, concurrent_writers_keep_every_line_across_a_rotation) {
  write_text(log_file(), "");
  std::filesystem::resize_file(log_file(), kRotateAtBytes - 50'000);
  constexpr int kLinesPerWriter = 3'000;
  auto run_writer = [&](const std::string& name) {
    DiagnosticLog log(log_file());
    for (int i = 0; i < kLinesPerWriter; ++i) {
      log.write_raw_line(name + " " + std::to_string(i) + std::string(20, '.'));
    }
  };
  std::thread gui(run_writer, "gui");
  std::thread service(run_writer, "service");
  gui.join();
  service.join();

  // The pre-filled bytes went to the older generation exactly once, whole.
  const std::string older = read_text(older_file());
  ASSERT_GE(older.size(), kRotateAtBytes - 50'000);
  EXPECT_EQ(older.find_first_not_of('\0'), kRotateAtBytes - 50'000);
  // Each writer alone writes more than the 50,000 bytes left, so both write after the file moved
  // aside. From then on neither adds to it: each writer's lines split into an older part there
  // and a newer part in the current file.
  std::set<std::string> seen;
  std::map<std::string, std::pair<int, int>> last_older_first_current;
  const auto collect = [&](const std::string& text, bool current) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line.ends_with(std::string(20, '.'))) << line;
      seen.insert(line);
      const std::string writer = line.substr(0, line.find(' '));
      const int index = std::stoi(line.substr(writer.size() + 1));
      auto& [last_older, first_current] =
          last_older_first_current.try_emplace(writer, -1, kLinesPerWriter).first->second;
      if (current) first_current = std::min(first_current, index);
      else last_older = std::max(last_older, index);
    }
  };
  collect(older.substr(kRotateAtBytes - 50'000), false);
  collect(read_text(log_file()), true);
  EXPECT_EQ(seen.size(), 2u * kLinesPerWriter);
  for (const auto& [writer, split] : last_older_first_current) {
    EXPECT_LT(split.second, kLinesPerWriter) << writer;
    EXPECT_EQ(split.first + 1, split.second) << writer;
  }
}

}  // namespace
}  // namespace corvane::diagnostic_log
