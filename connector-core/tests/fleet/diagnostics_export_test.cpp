#include "fleet/diagnostics_export.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "diagnostics/diagnostics_export_tails.hpp"
#include "diagnostics/fleet_machine_hash.hpp"
#include "fleet/diagnostics_export_sections.hpp"
#include "lib/zip/zip.hpp"
#include "logging/log_files.hpp"
#include "support/log_test_support.hpp"

namespace corvane::diagnostics_export {
namespace {

namespace stdfs = std::filesystem;
using log_test::ScopedEnv;
using log_test::TempDirTest;
using log_test::write_text;

const std::string kPlantedToken = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQtZm9yLXRlc3Q.Zm9yZ2VkLXNpZ25hdHVyZQ";
const std::string kAuthJsonSecret = "refresh-secret-only-in-auth-json-5f2c";

std::string logger_line(std::string_view tag, std::string_view message) {
  std::string formatted;
  logging::process_aware_format(formatted, std::chrono::system_clock::now(),
                                logging::Record{logging::Level::Info, "test", "t.cpp", 1, message});
  return std::string(tag) + formatted.substr(formatted.find("] [") + 1);
}

std::vector<std::string> begin_lines(const std::string& text) {
  std::vector<std::string> names;
  const std::regex begin("^=== BEGIN ([A-Z ]+?)( \\(.*\\))? ===$");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, begin)) names.push_back(match[1]);
  }
  return names;
}

// A machine with its data, state and log folders in a temporary root.
class DiagnosticsExport : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace("HOME", root_.string());
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    data_.emplace("XDG_DATA_HOME", (root_ / "xdg-data").string());
    state_.emplace("XDG_STATE_HOME", (root_ / "state").string());
    write_text(root_ / "data" / "machine_id", "test-machine-1\n");
  }
  void TearDown() override {
    state_.reset();
    data_.reset();
    support_.reset();
    home_.reset();
    TempDirTest::TearDown();
  }
  stdfs::path support_dir() const { return root_ / "data"; }
  stdfs::path log_dir() const { return logging::log_dir(); }

  std::optional<ScopedEnv> home_, support_, data_, state_;
};

TEST_F(DiagnosticsExport, the_zip_holds_one_sanitised_report_with_every_section_in_order) {
  write_text(logging::active_connector_log_path(),
             logger_line("[gui:11]", "gui started token=" + kPlantedToken) + "\n" +
                 logger_line("[service:12]", "service says Bearer " + kPlantedToken) + "\n");
  write_text(log_dir() / "CorvaneConnector_r1.log", "rotated\n");
  write_text(root_ / "xdg-data" / "corvane" / "corvane-diagnostic.jsonl",
             R"({"cat":"auth","level":"info","msg":"refresh with )" + kPlantedToken + R"(","ts":"2099-01-01T00:00:00Z"})" "\n");
  write_text(support_dir() / "auth.json", R"({"refresh_token":")" + kAuthJsonSecret + R"("})");
  write_text(support_dir() / "library_sources.json", R"({"sources":["/music"],"api_key":")" + kPlantedToken + "\"}");
  write_text(support_dir() / "library.sqlite", "db");
  stdfs::create_directories(support_dir() / "local-core");

  const stdfs::path zip_path = root_ / "out" / "nested" / "export.zip";
  scan_fleet_metrics::LastScanFleetMetrics last_scan;
  const Result<BuiltExport> built = export_shell_owned_bundle(zip_path, {}, 42, last_scan);
  ASSERT_TRUE(built) << built.error().message;

  const Result<std::vector<zip::ReadEntry>> entries = zip::read_archive(zip_path);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 1u);
  const zip::ReadEntry& entry = entries->front();
  const std::string hash = fleet_diagnostics::hash_machine_id("test-machine-1");
  EXPECT_TRUE(std::regex_match(entry.name, std::regex("corvane-diagnostics-" + hash + "-[0-9]{8}-[0-9]{6}Z\\.log")))
      << entry.name;
  EXPECT_EQ(entry.name, built->file_name);
  EXPECT_TRUE(entry.is_deflate);
  ASSERT_TRUE(entry.has_unix_attributes);
  EXPECT_EQ(entry.unix_mode, 0100644u);
  EXPECT_EQ(entry.modified, zip::earliest_zip_time());
  EXPECT_EQ(log_test::mode_of(zip_path), 0600u);

  const std::string& text = entry.content;
  EXPECT_EQ(text, built->text);
  EXPECT_EQ(begin_lines(text),
            (std::vector<std::string>{"HEADER", "MANIFEST", "CURATED DIAGNOSTIC JSONL TAIL", "GUI LOG TAIL",
                                      "SERVICE LOG TAIL", "HEALTH SNAPSHOT", "SCAN STATE SUMMARY",
                                      "RENDERER DEVICE LIST", "CAPABILITY ACL SUMMARY", "CONFIG SANITIZED"}));
  EXPECT_EQ(text.find(kPlantedToken), std::string::npos);
  EXPECT_EQ(text.find(kAuthJsonSecret), std::string::npos);
  EXPECT_NE(text.find("machine_id_hash: " + hash + "\n"), std::string::npos);
  // The sanitiser takes names of 24 characters or more for tokens, this key among them.
  EXPECT_NE(text.find("capabilities_file: default.json\n[REDACTED]: 42\n"), std::string::npos);
  EXPECT_NE(text.find("gui started"), std::string::npos);
  EXPECT_NE(text.find("service says"), std::string::npos);
  EXPECT_NE(text.find("auth.json (file, "), std::string::npos);
  EXPECT_NE(text.find("library.sqlite (file, 2 bytes) at "), std::string::npos);
  EXPECT_NE(text.find("local-core (directory, "), std::string::npos);
  EXPECT_NE(text.find("connector log CorvaneConnector_r1.log (8 bytes): excluded"), std::string::npos);
  EXPECT_NE(text.find("--- library_sources.json ---"), std::string::npos);
  EXPECT_NE(std::find(built->manifest.begin(), built->manifest.end(),
                      "config auth.json: excluded at " + (support_dir() / "auth.json").string() +
                          " (contains credentials)"),
            built->manifest.end());
  // The credential note is gathered after MANIFEST is written.
  EXPECT_EQ(text.find("(contains credentials)"), std::string::npos);
}

TEST_F(DiagnosticsExport, without_a_connector_log_both_process_tails_say_so) {
  const BuiltExport built = build_consolidated_export_with_paths(disk_only_snapshot(), {});
  EXPECT_NE(built.text.find("connector log: no active log at "), std::string::npos);
  EXPECT_NE(built.text.find("=== BEGIN GUI LOG TAIL ===\n(no connector log file)\n"), std::string::npos);
  EXPECT_NE(built.text.find("=== BEGIN SERVICE LOG TAIL ===\n(no connector log file)\n"), std::string::npos);
  EXPECT_NE(built.text.find("(no sanitized config files found)"), std::string::npos);
}

TEST(ExcludedEntry, names_and_kinds) {
  struct Case {
    const char* name;
    bool is_directory;
    bool excluded;
  };
  const Case cases[] = {
      {"library.sqlite", false, true}, {"DB.SQLITE", false, true},   {"x.sqlite-wal", false, true},
      {"crash.dmp", false, true},      {"a.Minidump", false, true},  {"auth.json", false, true},
      {"auth_token", false, true},     {"thumbs", true, true},       {"Thumbs", false, false},
      {"cover_cache", true, true},     {"cloudflared", false, true}, {"local-core", true, true},
      {"local-core", false, false},    {"settings.json", false, false}, {"\xff.sqlite", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_excluded_entry(c.name, c.is_directory), c.excluded) << c.name;
}

TEST(AssembleWithinCap, cuts_the_first_section_that_does_not_fit_and_writes_no_more) {
  const auto sections = [] {
    return std::vector<NamedSection>{{"A", "aaaa"}, {"B", "b\xc3\xa9" "bbbbbbbbbb"}, {"C", "c"}};
  };
  const std::size_t a_size = format_section("A", "aaaa").size();
  struct Case {
    const char* what;
    std::size_t cap;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"everything fits", 1000, {"A", "B", "C"}},
      {"B is cut", a_size + 20, {"A", "B"}},
      {"A uses the budget exactly: B gets 0 bytes", a_size, {"A", "B"}},
  };
  for (const Case& c : cases) {
    BuiltExport built;
    assemble_within_cap(sections(), c.cap, built);
    std::vector<std::string> names;
    for (const auto& [name, size] : built.sections) names.push_back(name);
    EXPECT_EQ(names, c.written) << c.what;
    std::size_t total = 0;
    for (const auto& [name, size] : built.sections) total += size;
    EXPECT_EQ(total, built.text.size()) << c.what;
    if (c.written.size() == 3) {
      EXPECT_TRUE(built.manifest.empty()) << c.what;
      continue;
    }
    EXPECT_LE(built.text.size(), c.cap) << c.what;
    EXPECT_GE(built.text.size() + 1, c.cap) << c.what;  // at most one byte of a cut character lost
    ASSERT_FALSE(built.manifest.empty()) << c.what;
    EXPECT_EQ(built.manifest.back(),
              fmt::format("section B: truncated at export total cap ({} of {} bytes written)",
                          built.sections.back().second,
                          format_section("B", "b\xc3\xa9" "bbbbbbbbbb", fmt::format("TRUNCATED: export total cap {} bytes", c.cap)).size()))
        << c.what;
  }
}

TEST_F(DiagnosticsExport, a_connector_log_past_the_cap_still_gives_a_report_of_at_most_20_mib) {
  // Each config file is read whole, so three large ones together pass the cap.
  std::string big;
  for (int n = 0; big.size() < 8 * 1024 * 1024; ++n) big += fmt::format("\"entry-{:08d}\": \"/music/folder\",\n", n);
  for (const char* name : {"library_sources.json", "auto_update_enabled", "daemon_installed"}) {
    write_text(support_dir() / name, big);
  }
  const BuiltExport built = build_consolidated_export_with_paths(disk_only_snapshot(), {});
  EXPECT_LE(built.text.size(), kExportTotalCapBytes);
  EXPECT_GE(built.text.size() + 3, kExportTotalCapBytes);
  EXPECT_EQ(built.sections.back().first, "CONFIG SANITIZED");
  EXPECT_NE(built.text.find("=== BEGIN CONFIG SANITIZED (TRUNCATED: export total cap 20971520 bytes) ==="),
            std::string::npos);
  EXPECT_TRUE(built.manifest.back().starts_with("section CONFIG SANITIZED: truncated at export total cap ("));
}

TEST_F(DiagnosticsExport, a_write_that_fails_midway_leaves_no_file_under_either_name) {
  BuiltExport built;
  built.file_name = "report.log";
  // Incompressible content, so the archive outgrows the file size limit below.
  std::uint32_t state = 1;
  for (int n = 0; n < 4 * 1024 * 1024; ++n) {
    state = state * 1664525u + 1013904223u;
    built.text += static_cast<char>(state >> 24);
  }
  const stdfs::path out = root_ / "out";
  stdfs::create_directories(out);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Status written = write_export_zip(out / "export.zip", built);
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_TRUE(stdfs::is_empty(out)) << "left behind: " << stdfs::directory_iterator(out)->path();
}

}  // namespace
}  // namespace corvane::diagnostics_export
