#include "ui_bundle/release_manifest.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace corvane::release_manifest
