#include "diagnostics/fleet_snapshot_lines.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/fleet_machine_hash.hpp"
#include "diagnostics/fleet_role.hpp"
#include "support/log_test_support.hpp"

namespace corvane::fleet_diagnostics {
namespace {

namespace fs = std::filesystem;
using log_test::ScopedEnv;
using log_test::write_text;

// Token-shaped secrets as they may stand in a log line.
const std::string kPlantedToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

SnapshotLine plain(std::string text, std::string_view level = "info", std::optional<std::string> category = {}) {
  return {std::move(text), level, std::move(category)};
}

std::vector<std::string> messages_of(const std::vector<SnapshotLine>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(nlohmann::json::parse(line.text)["msg"].get<std::string>());
  return messages;
}

TEST(FleetEventLevel, only_the_exact_texts_error_and_warn_count) {
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"level":"error"})", "error"},   {R"({"level":"warn"})", "warn"},
      {R"({"level":"ERROR"})", "info"},    {R"({"level":"warning"})", "info"},
      {R"({"level":3})", "info"},          {"not json at all error", "info"},
      {R"(["level","error"])", "info"},    {R"({"msg":"error"})", "info"},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(event_level(line), level) << line;
}

TEST(FleetSnapshotCap, lines_that_all_fit_keep_their_order_without_a_final_line_feed) {
  EXPECT_EQ(cap_snapshot_lines({plain("a"), plain("bb", "error"), plain("c")}), "a\nbb\nc");
}

TEST(FleetSnapshotCap, a_line_as_long_as_the_remaining_budget_does_not_fit) {
  // Budget 6: "abc" leaves 2, so "de" (2 bytes) is dropped, and the regrouping keeps the same.
  EXPECT_EQ(cap_snapshot_lines({plain("abc"), plain("de")}, 6), "abc");
  EXPECT_EQ(cap_snapshot_lines({plain("abc"), plain("d")}, 6), "abc\nd");
}

TEST(FleetSnapshotCap, an_oversized_line_reorders_the_rest_by_importance) {
  const std::vector<SnapshotLine> lines = {
      plain("meta", "info", "meta"),        plain(std::string(6'000'000, 'x')),
      plain("other info"),                  plain("play info", "info", "playback"),
      plain("a warning", "warn"),           plain("an error", "error"),
      plain("js play", "info", "js:playback"),
  };
  EXPECT_EQ(cap_snapshot_lines(lines), "an error\na warning\nplay info\njs play\nmeta\nother info");
}

TEST(FleetSnapshotCap, more_than_five_mebibytes_is_cut_to_the_budget_keeping_errors_first) {
  std::vector<SnapshotLine> lines(6, plain(std::string(1024 * 1024, 'i')));
  lines.push_back(plain("the error", "error"));
  const std::string text = cap_snapshot_lines(lines);
  EXPECT_LE(text.size(), kSnapshotBudgetBytes);
  EXPECT_TRUE(text.starts_with("the error\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // the error and four 1 MiB lines
}

TEST(FleetSnapshotCap, a_present_cat_decides_the_category_even_when_it_is_no_text) {
  const auto numbered_cat = sanitised_snapshot_line(R"({"cat":7,"category":"playback","level":"info"})");
  EXPECT_EQ(numbered_cat.category, std::nullopt);
  const auto by_category = sanitised_snapshot_line(R"({"category":"playback","level":"info"})");
  EXPECT_EQ(by_category.category, "playback");
}

class FleetLogFilesTest : public log_test::TempDirTest {};

TEST_F(FleetLogFilesTest, diagnostic_events_are_sanitised_and_keep_the_level_they_were_logged_with) {
  const std::string long_error = R"({"level":"error","cat":"playback","msg":")" + std::string(3000, 'e') + R"("})";
  write_text(root_ / "current.jsonl", "  {\"level\":\"warn\",\"msg\":\"refresh with " + kPlantedToken +
                                          " from 192.168.1.20\"}\r\n\n" + long_error + "\n");
  write_text(root_ / "older.jsonl", "{\"level\":\"info\",\"msg\":\"older\"}\n");
  write_text(root_ / "broken.jsonl", std::string("{\"msg\":\"\xff\"}\n"));
  const auto lines = read_jsonl_files({root_ / "current.jsonl", root_ / "missing.jsonl", root_ / "broken.jsonl",
                                       root_ / "older.jsonl"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].text.find(kPlantedToken), std::string::npos) << lines[0].text;
  EXPECT_EQ(lines[0].text.find("192.168.1.20"), std::string::npos) << lines[0].text;
  EXPECT_TRUE(lines[0].text.starts_with("{\"level\":\"warn\""));
  // The sanitiser cuts the line, so its JSON no longer parses: the level still comes from the raw line.
  EXPECT_LE(lines[1].text.size(), 2000u + 16);
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[1].category, "playback");
  EXPECT_EQ(lines[2].text, "{\"level\":\"info\",\"msg\":\"older\"}");
}

TEST_F(FleetLogFilesTest, highlights_are_picked_by_marker_and_leveled_by_the_raw_line) {
  struct Case {
    std::string line;
    std::optional<std::string_view> level;  // none: no highlight
  };
  const Case cases[] = {
      {"12:00 scan ERROR in folder", "error"},
      {"WARNING: only at the start", std::nullopt},
      {"reply SOAP fault", "info"},
      {"SOAP call: Warned before", "warn"},
      {"[Proxy] served 3 bytes", "info"},
      {"[RAAT] volume 20", "info"},
      {"a quiet line", std::nullopt},
      {"[webview] shown", std::nullopt},
  };
  std::string text;
  for (const auto& c : cases) text += c.line + "\n";
  write_text(root_ / "CorvaneConnector.log", text);
  const auto highlights = raw_log_highlights(root_, 400);
  std::vector<std::string> expected_messages;
  std::vector<std::string_view> expected_levels;
  for (const auto& c : cases) {
    if (!c.level) continue;
    expected_messages.push_back(c.line);
    expected_levels.push_back(*c.level);
  }
  EXPECT_EQ(messages_of(highlights), expected_messages);
  std::vector<std::string_view> levels;
  for (const auto& h : highlights) levels.push_back(h.level);
  EXPECT_EQ(levels, expected_levels);
  const auto first = nlohmann::json::parse(highlights.at(0).text);
  EXPECT_EQ(first["cat"], "raw");
  EXPECT_EQ(first["level"], "error");
  EXPECT_TRUE(first.contains("ts"));
}

// Each file is read from its start and the reading stops at the limit: lines after it are never
// looked at.
TEST_F(FleetLogFilesTest, highlights_are_read_from_the_start_up_to_the_limit_sanitised_and_cut_to_500_characters) {
  std::string text;
  for (int n = 1; n < static_cast<int>(kSnapshotHighlightLines); ++n) text += "[proxy] line " + std::to_string(n) + "\n";
  std::string words;
  while (words.size() < 700) words += "y ";
  text += "[proxy] token " + kPlantedToken + " " + words + "\n";
  for (int n = 1; n <= 100; ++n) text += "[proxy] after the limit " + std::to_string(n) + "\n";
  write_text(root_ / "CorvaneConnector_rCURRENT.log", text);
  const auto messages = messages_of(raw_log_highlights(root_, kSnapshotHighlightLines));
  ASSERT_EQ(messages.size(), kSnapshotHighlightLines);
  EXPECT_EQ(messages.front(), "[proxy] line 1");
  EXPECT_EQ(messages[messages.size() - 2], "[proxy] line 399");
  EXPECT_EQ(messages.back().find(kPlantedToken), std::string::npos);
  EXPECT_TRUE(messages.back().starts_with("[proxy] token "));
  // 500 characters of the raw line, with the 36-character token then replaced by a marker.
  EXPECT_GT(messages.back().size(), 450u);
  EXPECT_LT(messages.back().size(), 500u);
}

TEST_F(FleetLogFilesTest, only_the_two_newest_text_logs_are_read_the_newest_first) {
  const auto now = fs::file_time_type::clock::now();
  const std::tuple<const char*, const char*, int> logs[] = {{"CorvaneConnector_r1.log", "rotated", 3},
                                                             {"CorvaneConnector_rCURRENT.log", "current", 0},
                                                             {"CorvaneConnector.log", "primary", 1}};
  for (const auto& [name, label, age_hours] : logs) {
    write_text(root_ / name, std::string("[proxy] from ") + label + "\n[proxy] more from " + label + "\n");
    fs::last_write_time(root_ / name, now - std::chrono::hours(age_hours));
  }
  write_text(root_ / "other.log", "[proxy] not ours\n");
  EXPECT_EQ(messages_of(raw_log_highlights(root_, 400)),
            (std::vector<std::string>{"[proxy] from current", "[proxy] more from current", "[proxy] from primary",
                                      "[proxy] more from primary"}));
  EXPECT_EQ(messages_of(raw_log_highlights(root_, 3)),
            (std::vector<std::string>{"[proxy] from current", "[proxy] more from current", "[proxy] from primary"}));
  EXPECT_TRUE(raw_log_highlights(root_ / "absent", 400).empty());
}

TEST(FleetMachineHash, the_hash_is_m_and_sixteen_hex_digits_of_the_sha256) {
  EXPECT_EQ(hash_machine_id("host-1234"), "m7cb5daa78c7dd481");
  EXPECT_EQ(hash_machine_id("host-1234"), hash_machine_id("host-1234"));
  EXPECT_NE(hash_machine_id("host-1235"), hash_machine_id("host-1234"));
}

class FleetMachineDirTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", root_.string());
    write_text(root_ / "machine_id", "host-1234\n");
  }
  void TearDown() override {
    support_.reset();
    log_test::TempDirTest::TearDown();
  }
  std::optional<ScopedEnv> support_;
};

TEST_F(FleetMachineDirTest, the_manifest_address_gets_the_hash_as_one_more_query_parameter) {
  EXPECT_EQ(manifest_url_with_machine_id_hash("https://x/m.json"), "https://x/m.json?machine_id_hash=m7cb5daa78c7dd481");
  EXPECT_EQ(manifest_url_with_machine_id_hash("https://x/m.json?ch=beta"),
            "https://x/m.json?ch=beta&machine_id_hash=m7cb5daa78c7dd481");
}

TEST(FleetRole, the_role_comes_from_the_variable_else_from_a_virtual_mac_model) {
  struct Case {
    std::optional<std::string> role_variable;
    std::optional<std::string> model;
    std::optional<std::string> role;
  };
  const Case cases[] = {
      {"  lab-7 ", "VirtualMac2,1", "lab-7"},
      {"   ", "VirtualMac2,1", "ci"},
      {std::nullopt, "Apple VirtualMac2,1 ", "ci"},
      {std::nullopt, "virtualmac2,1", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "Standard PC (Q35 + ICH9, 2009)", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv role(fleet_role::kFleetRoleVariable, c.role_variable);
    ScopedEnv model(fleet_role::kHardwareModelVariable, c.model);
    EXPECT_EQ(fleet_role::fleet_role(), c.role) << c.model.value_or("-");
    nlohmann::json object = nlohmann::json::object();
    fleet_role::merge_fleet_role_into_meta(object);
    EXPECT_EQ(object.contains("fleet_role"), c.role.has_value());
    nlohmann::json not_an_object = nlohmann::json::array();
    fleet_role::merge_fleet_role_into_meta(not_an_object);
    EXPECT_EQ(not_an_object, nlohmann::json::array());
  }
}

}  // namespace
}  // namespace corvane::fleet_diagnostics
