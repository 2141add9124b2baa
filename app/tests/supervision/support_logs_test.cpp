#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/routed_command.hpp"
#include "common/runtime.hpp"
#include "lib/zip/zip.hpp"
#include "local_library/library_runtime.hpp"
#include "support/library_engine_reset.hpp"
#include "logging/log_files.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "supervision/help_menu.hpp"

namespace corvane::app {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

void write_file(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Lines "<prefix> 000000 xxxx..." of 200 bytes with their line feeds.
std::string numbered_lines(std::string_view prefix, std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) {
    std::string line = fmt::format("{} {:06d}", prefix, n);
    while (line.size() < 194) line += " word";
    line.resize(199, '.');
    text += line + "\n";
  }
  return text;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.ends_with('\n') ? 0 : 1);
}

// The bodies of the snippet's sections in order (the sanitiser may mask their names).
std::vector<std::string> section_bodies(const std::string& snippet) {
  std::vector<std::string> bodies;
  std::size_t start = 0;
  while (start < snippet.size()) {
    const std::size_t body = snippet.find('\n', start) + 1;
    const std::size_t next = snippet.find("\n\n--- ", body);
    bodies.push_back(snippet.substr(body, next == std::string::npos ? std::string::npos : next - body));
    if (next == std::string::npos) break;
    start = next + 2;
  }
  return bodies;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

class SupportLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-support-logs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "CORVANE_SUPPORT_DIR",
                             "PATH", "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    set_env("HOME", root_.string());
    set_env("XDG_STATE_HOME", (root_ / "state").string());
    set_env("XDG_DATA_HOME", (root_ / "share").string());
    set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    set_env("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    // No file manager service: the reveal falls back to the recording xdg-open below.
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    write_file(root_ / "data" / "machine_id", "test-machine-2\n");
    write_file(root_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + opened_log().string() + "\"\n");
    ::chmod((root_ / "bin" / "xdg-open").c_str(), 0755);
    set_env("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{.worker_threads = 1, .blocking_threads = 3});
    context_.runtime = runtime_;
    context_.library = test_support::library_with_own_engine();
    context_.desktop_exports = std::make_shared<escape_hatches::DesktopExports>();
    context_.origin = "corvane-app://localhost";
  }
  void TearDown() override {
    runtime_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    stdfs::remove_all(root_);
  }
  stdfs::path opened_log() const { return root_ / "xdg-open.calls"; }
  stdfs::path log_dir() const { return root_ / "state" / "corvane" / "logs"; }
  routed_command::Answer call(const std::string& name, const json& args = json::object()) {
    return routed_command::call(name, args, context_);
  }
  // The folders xdg-open was asked to show, waiting for the detached child. The shell creates the
  // file before it writes the line, so wait for a whole line, not for the file.
  std::vector<std::string> opened_folders() const {
    const auto whole_line = [&] {
      std::error_code ec;
      if (!stdfs::exists(opened_log(), ec)) return false;
      const std::string text = read_file(opened_log());
      return !text.empty() && text.back() == '\n';
    };
    for (int attempt = 0; attempt < 500 && !whole_line(); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> folders;
    std::istringstream in(read_file(opened_log()));
    for (std::string line; std::getline(in, line);) folders.push_back(line);
    return folders;
  }

  stdfs::path root_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::shared_ptr<runtime::Runtime> runtime_;
  CommandContext context_;
};

TEST_F(SupportLogs, snippet_budget_arguments) {
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", numbered_lines("connector", 300'000));
  EXPECT_EQ(call("read_support_log_snippet", {{"maxBytes", 0}}).value, json(""));
  const auto by_default = call("read_support_log_snippet");
  ASSERT_TRUE(by_default.resolved) << by_default.value;
  EXPECT_EQ(by_default.value, call("read_support_log_snippet", {{"maxBytes", 120000}}).value);
  EXPECT_NE(by_default.value, call("read_support_log_snippet", {{"maxBytes", 119000}}).value);
  for (const json& bad : {json(-1), json(1.5), json("100")}) {
    const auto rejected = call("read_support_log_snippet", {{"maxBytes", bad}});
    EXPECT_FALSE(rejected.resolved) << bad;
    EXPECT_TRUE(rejected.value.get<std::string>().starts_with(
        "invalid args `maxBytes` for command `read_support_log_snippet`: "))
        << rejected.value;
  }
}

TEST_F(SupportLogs, snippet_splits_the_budget_on_line_boundaries) {
  const stdfs::path diagnostic = root_ / "share" / "corvane-diagnostic.jsonl";
  const stdfs::path older = root_ / "share" / "corvane-diagnostic.1.jsonl";
  write_file(diagnostic, numbered_lines("diag", 100'000));
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", numbered_lines("newest", 200'000));
  write_file(log_dir() / "CorvaneConnector_r1.log", numbered_lines("second", 200'000));
  write_file(log_dir() / "CorvaneConnector_r2.log", numbered_lines("third", 200'000));
  write_file(log_dir() / "other.log", "not a connector log\n");
  const auto now = stdfs::file_time_type::clock::now();
  stdfs::last_write_time(log_dir() / "CorvaneConnector_rCURRENT.log", now);
  stdfs::last_write_time(log_dir() / "CorvaneConnector_r1.log", now - std::chrono::hours(1));
  stdfs::last_write_time(log_dir() / "CorvaneConnector_r2.log", now - std::chrono::hours(2));

  // Few enough lines that the sanitiser's 800-line cap stays out of the way.
  const Result<std::string> snippet = help_menu::read_support_log_snippet_from(88'000, {diagnostic, older}, log_dir());
  ASSERT_TRUE(snippet) << snippet.error().message;
  const std::vector<std::string> bodies = section_bodies(*snippet);
  ASSERT_EQ(bodies.size(), 3u) << snippet->substr(0, 200);
  const std::string& diag = bodies[0];
  const std::string& newest = bodies[1];
  const std::string& second = bodies[2];
  // 48000 bytes read from a line start: that first line counts as partial and is dropped.
  EXPECT_TRUE(diag.starts_with("diag 000261 ")) << diag.substr(0, 40);
  EXPECT_EQ(line_count(diag), 239u);
  // 40200 bytes left: at most half (20100) each for the two newest connector logs.
  EXPECT_TRUE(newest.starts_with("newest 000900 ")) << newest.substr(0, 40);
  EXPECT_EQ(line_count(newest), 100u);
  EXPECT_TRUE(second.starts_with("second 000900 ")) << second.substr(0, 40);
  EXPECT_EQ(line_count(second), 100u);
}

TEST_F(SupportLogs, a_connector_log_gets_half_of_what_is_left_but_at_least_1024_bytes_and_never_more_than_is_left) {
  std::string lines;
  for (int n = 0; n < 1000; ++n) lines += fmt::format("line-{:05d}-abcd\n", n);  // 16 bytes each
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", lines);
  struct Case {
    std::uint64_t budget;
    std::size_t lines;  // whole lines of the bytes read; a read that starts on a line start drops that line
  };
  const Case cases[] = {
      {1'000, 62},  // 1000 bytes: all that is left
      {1'500, 63},  // 1024 bytes: the least share
      {2'046, 63},  // half is 1023: still 1024
      {2'050, 64},  // half is 1025
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const Result<std::string> snippet = help_menu::read_support_log_snippet_from(c.budget, {}, log_dir());
    ASSERT_TRUE(snippet) << snippet.error().message;
    const std::vector<std::string> bodies = section_bodies(*snippet);
    ASSERT_EQ(bodies.size(), 1u) << *snippet;
    EXPECT_EQ(line_count(bodies[0]), c.lines) << bodies[0].substr(0, 40);
  }
}

TEST_F(SupportLogs, an_empty_newest_log_lets_the_second_fill_its_place_and_secrets_are_sanitised) {
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", "  \n");
  write_file(log_dir() / "CorvaneConnector_r1.log", "mail alice.person@example.com about it\n");
  const auto now = stdfs::file_time_type::clock::now();
  stdfs::last_write_time(log_dir() / "CorvaneConnector_rCURRENT.log", now);
  stdfs::last_write_time(log_dir() / "CorvaneConnector_r1.log", now - std::chrono::hours(1));
  const Result<std::string> snippet = help_menu::read_support_log_snippet_from(10'000, {}, log_dir());
  ASSERT_TRUE(snippet) << snippet.error().message;
  const std::vector<std::string> bodies = section_bodies(*snippet);
  ASSERT_EQ(bodies.size(), 1u) << *snippet;
  EXPECT_TRUE(bodies[0].starts_with("mail ")) << *snippet;
  EXPECT_EQ(snippet->find("alice.person@example.com"), std::string::npos) << *snippet;
}

TEST_F(SupportLogs, an_unreadable_log_fails_the_snippet_with_its_error) {
  // A folder under the log's name exists but cannot be read as a file (this works as root too).
  const stdfs::path diagnostic = root_ / "share" / "corvane-diagnostic.jsonl";
  stdfs::create_directories(diagnostic);
  const Result<std::string> snippet = help_menu::read_support_log_snippet_from(1000, {diagnostic}, log_dir());
  ASSERT_FALSE(snippet);
  EXPECT_EQ(snippet.error().message, "read " + diagnostic.string() + ": Is a directory");
  EXPECT_EQ(help_menu::tail_file(root_ / "missing", 10).error().message,
            "open " + (root_ / "missing").string() + ": No such file or directory");
}

TEST_F(SupportLogs, reveal_shows_the_active_log_else_the_folder_and_reports_a_missing_opener) {
  stdfs::create_directories(log_dir());
  EXPECT_EQ(call("reveal_logs_in_finder").value, json(nullptr));
  EXPECT_EQ(help_menu::log_reveal_target(log_dir()), log_dir());
  write_file(log_dir() / "CorvaneConnector.log", "primary\n");
  EXPECT_EQ(help_menu::log_reveal_target(log_dir()), log_dir() / "CorvaneConnector.log");
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", "active\n");
  EXPECT_EQ(help_menu::log_reveal_target(log_dir()), log_dir() / "CorvaneConnector_rCURRENT.log");
  EXPECT_EQ(opened_folders(), std::vector<std::string>{log_dir().string()});

  set_env("PATH", (root_ / "empty-bin").string());
  const auto failed = call("reveal_logs_in_finder");
  EXPECT_FALSE(failed.resolved);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("Failed to open the file manager: ")) << failed.value;
}

TEST_F(SupportLogs, export_writes_one_zip_to_the_desktop_and_a_second_export_at_once_gets_an_empty_path) {
  write_file(root_ / "config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
  // Enough log to keep the first export busy while the second asks.
  std::string log;
  const std::string line = fmt::format("[gui:1] [2099-01-01 00:00:00.000000 +00:00] INFO [t] f:1: {}\n",
                                       std::string(180, 'g'));
  while (log.size() < 12'000'000) log += line;
  write_file(log_dir() / "CorvaneConnector_rCURRENT.log", log);

  auto first = routed_command::start("export_logs_zip", json::object(), context_);
  auto second = routed_command::start("export_logs_zip", json::object(), context_);
  const auto answers = std::vector<routed_command::Answer>{first.wait(), second.wait()};
  std::vector<std::string> paths;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.resolved) << answer.value;
    paths.push_back(answer.value.get<std::string>());
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_EQ(paths[0], "");
  const stdfs::path zip_path = paths[1];
  EXPECT_EQ(zip_path.parent_path(), root_ / "Bureau");
  EXPECT_TRUE(std::regex_match(zip_path.filename().string(),
                               std::regex("corvane-diag-11\\.0\\.326-[0-9]{8}-[0-9]{6}\\.zip")))
      << zip_path;
  const auto entries = zip::read_archive(zip_path);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE(entries->front().name.starts_with("corvane-diagnostics-m"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_ / "Bureau"), stdfs::directory_iterator()), 1);
  EXPECT_EQ(opened_folders(), std::vector<std::string>{(root_ / "Bureau").string()});
  EXPECT_FALSE(context_.desktop_exports->in_progress());
}

TEST_F(SupportLogs, without_a_desktop_folder_the_export_goes_to_the_home_folder) {
  const Result<std::string> exported =
      context_.desktop_exports->export_logs_to_desktop_async(std::nullopt, context_.library->core->scan_fleet_metrics);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(stdfs::path(*exported).parent_path(), root_);
  EXPECT_TRUE(stdfs::exists(*exported));
  EXPECT_EQ(opened_folders(), std::vector<std::string>{root_.string()});
}

}  // namespace
}  // namespace corvane::app
