#include "ui_bundle/release_manifest.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/background_tasks.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::release_manifest {
namespace {

nlohmann::json document() {
  return {{"version", "2026.12.1"},
          {"channel", "production"},
          {"status", "live"},
          {"description", nullptr},
          {"released_at", "2026-12-01T10:00:00Z"},
          {"released_by", "ci"},
          {"frontend", {{"bundle_hash", "index-abc.js"}, {"pages_deployment_id", "d1"}, {"git_sha", "f00"}}},
          {"ostravel", {{"worker_version_id", "w-9"}, {"git_sha", "b4r"}}},
          {"connector",
           {{"version", CORVANE_VERSION},
            {"mac_arm64_url", "https://x/a"},
            {"mac_intel_url", "https://x/i"},
            {"windows_url", "https://x/w"},
            {"git_sha", "c0n"}}},
          {"ios", nlohmann::json::object()},
          {"extra", 1}};
}

TEST(ReleaseManifest, the_document_rules_take_optional_and_unknown_keys_and_refuse_the_rest) {
  auto full = parse_manifest(document().dump());
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->connector.version, CORVANE_VERSION);
  EXPECT_EQ(full->frontend.tree_sha256, std::nullopt);
  EXPECT_EQ(full->description, std::nullopt);

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* error_part;
  };
  const Case cases[] = {
      {"required key missing", [](nlohmann::json& d) { d.erase("released_by"); }, "released_by"},
      {"nested key missing", [](nlohmann::json& d) { d["connector"].erase("windows_url"); }, "windows_url"},
      {"record missing", [](nlohmann::json& d) { d.erase("ios"); }, "ios"},
      {"wrong type", [](nlohmann::json& d) { d["version"] = 3; }, "version"},
      {"optional of wrong type", [](nlohmann::json& d) { d["frontend"]["tree_sha256"] = 7; }, "tree_sha256"},
  };
  for (const Case& c : cases) {
    nlohmann::json d = document();
    c.change(d);
    auto parsed = parse_manifest(d.dump());
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << c.name << ": " << parsed.error().message;
  }
  const std::string twice = R"({"version":"1","version":"2"})";
  EXPECT_FALSE(parse_manifest(twice).ok());
}

TEST(ReleaseManifest, a_fetch_tells_its_failures_apart) {
  std::string answer;
  bool silent = false;
  std::string asked;
  testing::TinyHttpServer server([&](const std::string& path) -> std::optional<std::string> {
    asked = path;
    if (silent) return std::nullopt;
    return answer;
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  ::setenv("CORVANE_RELEASE_ORIGIN", origin.c_str(), 1);

  answer = testing::TinyHttpServer::answer(200, "OK", document().dump(), "application/json");
  auto fetched = fetch_current_manifest(kChannel);
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(fetched));
  EXPECT_EQ(asked, "/current?channel=production");
  EXPECT_NE(version_comparison_message(std::get<ReleaseManifest>(fetched)).find(R"("matches":true)"),
            std::string::npos);

  struct Case {
    std::string response;
    std::string_view kind;
    std::string text_start;
  };
  const Case cases[] = {
      {testing::TinyHttpServer::answer(404, "Not Found", ""), "no_current_manifest", "no current manifest for channel"},
      {testing::TinyHttpServer::answer(503, "Unavailable", ""), "bad_status", "unexpected HTTP status: 503"},
      {testing::TinyHttpServer::answer(200, "OK", "{\"version\":"), "parse_error", "manifest parse error: "},
  };
  for (const Case& c : cases) {
    answer = c.response;
    auto failed = fetch_current_manifest(kChannel);
    ASSERT_TRUE(std::holds_alternative<FetchError>(failed)) << c.kind;
    EXPECT_EQ(error_kind(std::get<FetchError>(failed)), c.kind);
    EXPECT_TRUE(error_text(std::get<FetchError>(failed)).starts_with(c.text_start)) << c.kind;
  }
  silent = true;
  auto late = fetch_current_manifest(kChannel);
  ASSERT_TRUE(std::holds_alternative<FetchError>(late));
  EXPECT_EQ(error_text(std::get<FetchError>(late)), "request timed out after 5s");
  ::unsetenv("CORVANE_RELEASE_ORIGIN");
}

TEST(ReleaseManifest, the_log_lines_carry_their_keys_sorted_and_compare_byte_for_byte) {
  const auto failure = nlohmann::json::parse(fetch_failure_message(BadStatus{502}));
  EXPECT_EQ(failure["http_status"], 502);
  EXPECT_EQ(failure["success"], false);
  EXPECT_FALSE(failure.contains("error_detail"));
  EXPECT_TRUE(failure["timestamp"].get<std::string>().ends_with("Z"));
  const std::string network = fetch_failure_message(Network{"dns error"});
  EXPECT_LT(network.find("\"connector_version\""), network.find("\"error_detail\":\"dns error\""));
  EXPECT_LT(network.find("\"error_kind\""), network.find("\"event\""));

  auto manifest = parse_manifest(document().dump());
  ASSERT_TRUE(manifest.ok());
  manifest->connector.version = std::string("v") + CORVANE_VERSION;
  const auto compared = nlohmann::json::parse(version_comparison_message(*manifest));
  EXPECT_EQ(compared["matches"], false);
  EXPECT_EQ(compared["frontend_bundle_hash"], "index-abc.js");
  EXPECT_EQ(compared["ostravel_worker_version_id"], "w-9");
  EXPECT_FALSE(compared.contains("success"));
}

// The start-up check's one line per answer of the release service, and its duration handed on
// once whatever the answer.
TEST(ReleaseManifest, the_startup_check_writes_one_line_per_answer_and_records_its_duration_once) {
  std::optional<std::string> answer;
  testing::TinyHttpServer server([&](const std::string&) { return answer; });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  ::setenv("CORVANE_RELEASE_ORIGIN", origin.c_str(), 1);
  const std::string doubled = R"({"version":"1","version":"2"})";

  struct Case {
    const char* name;
    std::optional<std::string> response;
    nlohmann::json expected;  // members the line must carry
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"200", testing::TinyHttpServer::answer(200, "OK", document().dump(), "application/json"),
       {{"matches", true}, {"channel", "production"}, {"manifest_version", "2026.12.1"}},
       {"success", "error_kind"}},
      {"404", testing::TinyHttpServer::answer(404, "Not Found", ""),
       {{"success", false}, {"error_kind", "no_current_manifest"}},
       {"error_detail", "http_status"}},
      {"500", testing::TinyHttpServer::answer(500, "Internal Server Error", ""),
       {{"success", false}, {"error_kind", "bad_status"}, {"http_status", 500}},
       {"error_detail"}},
      {"duplicate key", testing::TinyHttpServer::answer(200, "OK", doubled, "application/json"),
       {{"success", false}, {"error_kind", "parse_error"}},
       {"http_status"}},
      {"silence", std::nullopt, {{"success", false}, {"error_kind", "network_error"}}, {"http_status"}},
  };
  for (const Case& c : cases) {
    answer = c.response;
    const auto log = discovery_test::watch_text_log();
    std::vector<std::uint64_t> recorded;
    const auto started = std::chrono::steady_clock::now();
    run_startup_manifest_check([&](std::uint64_t ms) { recorded.push_back(ms); });
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(recorded.size(), 1u) << c.name;
    EXPECT_LE(recorded[0], std::chrono::duration_cast<std::chrono::milliseconds>(took).count() + 1) << c.name;
    EXPECT_EQ(log.lines_with("[release_manifest] startup check begin (timeout 8s, before library machinery)").size(), 1u)
        << c.name;
    const auto lines = log.lines_with(R"("event":"release_manifest_check")");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const auto line = nlohmann::json::parse(lines[0].substr(lines[0].find('{')));
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(line[key], value) << c.name << " " << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(line.contains(key)) << c.name << " " << key;
    if (c.name == std::string_view("silence")) {
      // curl's own clock ends the wait within a millisecond of the limit, either side.
      EXPECT_GE(took, kStartupTimeLimit - std::chrono::milliseconds(50)) << "the start-up check waits its own 8 seconds";
      EXPECT_NE(line["error_detail"].get<std::string>().find("timed out"), std::string::npos);
    }
  }
  ::unsetenv("CORVANE_RELEASE_ORIGIN");
}

// The periodic check pauses six hours between fetches: its owner's exit must not wait them out.
TEST(PeriodicManifestCheck, StopsInsideItsPauseWhenItsOwnerStops) {
  runtime::BackgroundTasks tasks;
  start_periodic_manifest_check(tasks);
  ASSERT_EQ(tasks.unjoined_count(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the first pause
  const auto began = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(tasks.unjoined_count(), 0u);
}

}  // namespace
}  // namespace corvane::release_manifest
