#include "ui_bundle/update_check.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::updater {
namespace {

std::string outcome_name(const RemoteVersionStatus& status) {
  if (std::holds_alternative<UpdateAvailable>(status)) return "available";
  if (std::holds_alternative<UpToDate>(status)) return "up_to_date";
  if (std::holds_alternative<AheadOfRemote>(status)) return "ahead";
  const auto& invalid = std::get<Invalid>(status);
  return invalid.side + ": " + invalid.detail;
}

TEST(UpdateCheck, versions_compare_as_triples_and_name_what_does_not_read) {
  struct Case {
    const char* current;
    const char* remote;
    std::string expected;
  };
  const Case cases[] = {
      {"11.0.326", "V11.1.0", "available"},
      {"11.0.326", "11.0.326", "up_to_date"},
      {"11.0.326", " 11.0.326\n", "up_to_date"},
      {"11.0.326", "11.0.300", "ahead"},
      {"11.0.326", "11.0.0400", "available"},
      {"11.0.326", "+11.0.326", "up_to_date"},
      {"1.9.9", "V2.0.0", "available"},
      {"11.0.326", "11.0", "remote: '11.0' (expected major.minor.patch, got '11.0')"},
      {"11.0.326", "1.2.x", "remote: '1.2.x' (invalid patch in '1.2.x')"},
      {"11.0.326", "4294967296.0.0", "remote: '4294967296.0.0' (invalid major in '4294967296.0.0')"},
      {"11.0.326", "4294967295.0.0", "available"},
      {"11.0.326", "1.-2.3", "remote: '1.-2.3' (invalid minor in '1.-2.3')"},
      {"11.0.326", "1.2.3-beta", "remote: '1.2.3-beta' (invalid patch in '1.2.3-beta')"},
      {"11.0.326", "1.++2.3", "remote: '1.++2.3' (invalid minor in '1.++2.3')"},
      {"11.0.326", "1. 2.3", "remote: '1. 2.3' (invalid minor in '1. 2.3')"},
      {"11.0.326", "vv1.2.3", "remote: 'vv1.2.3' (invalid major in 'v1.2.3')"},
      {"11.0.326", " v ", "remote: ' v ' (empty version string)"},
      {"latest", "11.0.326", "current: 'latest' (expected major.minor.patch, got 'latest')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_name(compare_remote_version(c.current, c.remote)), c.expected)
        << c.current << " vs " << c.remote;
  }
}

TEST(UpdateCheck, the_tag_is_the_first_filled_key_a_json_string_or_the_bare_text) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tag":"V11.1.0"})", "V11.1.0"},
      {R"({"tag":"   ","version":"11.0.400"})", "11.0.400"},
      {R"({"tag":7,"connector_latest_tag":" 1.2.3 ","version":"9.9.9"})", " 1.2.3 "},
      {R"("11.0.326")", "11.0.326"},
      {"11.0.326\n", "11.0.326"},
      {"  \"\"1.2.3\"  ", "1.2.3"},
  };
  for (const auto& [body, tag] : cases) {
    auto read = tag_from_body(body);
    ASSERT_TRUE(read.ok()) << body;
    EXPECT_EQ(*read, tag) << body;
  }
  for (const char* empty : {"{}", "", "  \n", "\"\"", R"({"tag":""})"}) {
    auto read = tag_from_body(empty);
    ASSERT_FALSE(read.ok()) << empty;
    EXPECT_EQ(read.error().message, "empty tag response");
  }
}

class RecordingSink final : public events::EventSink {
 public:
  void emit(std::string_view event_name, std::string payload_json) override {
    events.emplace_back(std::string(event_name), nlohmann::json::parse(payload_json));
  }
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

TEST(UpdateCheck, each_tag_answer_gives_checking_then_one_outcome) {
  std::string answer;
  std::string asked;
  testing::TinyHttpServer server([&](const std::string& path) -> std::optional<std::string> {
    asked = path;
    return answer;
  });
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  const log_test::ScopedEnv api("CORVANE_API_ORIGIN", origin);
  const std::string current = CORVANE_VERSION;
  const auto ok = [](std::string body) {
    return testing::TinyHttpServer::answer(200, "OK", std::move(body), "application/json");
  };
  const nlohmann::json failed = "Couldn't check for updates right now.";

  struct Case {
    std::string response;
    std::string event;
    nlohmann::json payload;
  };
  const Case cases[] = {
      {ok(R"({"tag":"V999.1.0"})"), "corvane://update-available",
       {{"version", "999.1.0"}, {"downloadUrl", origin + "/api/corvane/updates/download/Corvane_999.1.0_x64.app.tar.gz"}}},
      {ok("\"" + current + "\""), "corvane://update-up-to-date", nullptr},
      {ok(current + "\n"), "corvane://update-up-to-date", nullptr},
      {ok(R"({"tag":"  ","version":"0.0.1"})"), "corvane://update-up-to-date", nullptr},
      {ok("{}"), "corvane://update-check-failed", failed},
      {ok(R"({"tag":"latest"})"), "corvane://update-check-failed", failed},
      {testing::TinyHttpServer::answer(503, "Service Unavailable", ""), "corvane://update-check-failed", failed},
  };
  for (const Case& c : cases) {
    answer = c.response;
    RecordingSink sink;
    run_update_check(sink, UpdateCheckTrigger::Manual);
    ASSERT_EQ(sink.events.size(), 2u) << c.response;
    EXPECT_EQ(sink.events[0].first, "corvane://update-checking");
    EXPECT_TRUE(sink.events[0].second.is_null());
    EXPECT_EQ(sink.events[1].first, c.event) << c.response;
    EXPECT_EQ(sink.events[1].second, c.payload) << c.response;
    EXPECT_TRUE(asked.starts_with("/api/config/connector-latest-tag?machine_id_hash=m")) << asked;
    EXPECT_EQ(asked.size(), std::string_view("/api/config/connector-latest-tag?machine_id_hash=").size() + 17);
  }

  answer = testing::TinyHttpServer::answer(503, "Service Unavailable", "");
  auto refused = fetch_connector_latest_tag();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "tag endpoint returned 503 Service Unavailable");
}

}  // namespace
}  // namespace corvane::updater
