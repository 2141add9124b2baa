// The manual update check against the fake cloud's latest-tag route over HTTPS: each answer of
// the route gives "corvane://update-checking" and then one outcome, and the route sees the
// hashed machine identifier, never the identifier.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/fleet_machine_hash.hpp"
#include "fake_cloud_process.hpp"
#include "support/trusted_ca.hpp"
#include "ui_bundle/update_check.hpp"

namespace corvane::updater {
namespace {

class RecordedEvents final : public events::EventSink {
 public:
  void emit(std::string_view event_name, std::string payload_json) override {
    events.emplace_back(std::string(event_name), nlohmann::json::parse(payload_json));
  }
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

std::string encoded_for_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(UpdateCheckPeer, each_tag_answer_of_the_cloud_gives_checking_then_one_outcome) {
  FakeCloudProcess cloud({"--api", "127.0.0.3"});
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const testing::TrustedCa trust(cloud.ca_file());
  const std::filesystem::path support = cloud.directory() / "data";
  std::filesystem::create_directories(support);
  std::ofstream(support / "machine_id") << "host-1234\n";
  ::setenv("CORVANE_SUPPORT_DIR", support.c_str(), 1);
  ::setenv("CORVANE_API_ORIGIN", cloud.origin("api").c_str(), 1);

  const std::string current = CORVANE_VERSION;
  const nlohmann::json failed = "Couldn't check for updates right now.";
  struct Case {
    std::string body;
    int status;
    std::string event;
    nlohmann::json payload;
  };
  const std::vector<Case> cases = {
      {R"({"tag":"V999.1.0"})", 200, "corvane://update-available",
       {{"version", "999.1.0"},
        {"downloadUrl", cloud.origin("api") + "/api/corvane/updates/download/Corvane_999.1.0_x64.app.tar.gz"}}},
      {"\"" + current + "\"", 200, "corvane://update-up-to-date", nullptr},
      {current + "\n", 200, "corvane://update-up-to-date", nullptr},
      {R"({"tag":"   ","version":"0.0.400"})", 200, "corvane://update-up-to-date", nullptr},
      {"{}", 200, "corvane://update-check-failed", failed},
      {"", 200, "corvane://update-check-failed", failed},
      {R"({"tag":"1.2.3-beta"})", 200, "corvane://update-check-failed", failed},
      {R"({"tag":"99.0.0"})", 503, "corvane://update-check-failed", failed},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(cloud.control("/_control/latest-tag?status=" + std::to_string(c.status) +
                               "&body=" + encoded_for_query(c.body))
                     .is_null());
    RecordedEvents sink;
    run_update_check(sink, UpdateCheckTrigger::Manual);
    ASSERT_EQ(sink.events.size(), 2u) << c.body;
    EXPECT_EQ(sink.events[0], (std::pair<std::string, nlohmann::json>{"corvane://update-checking", nullptr}));
    EXPECT_EQ(sink.events[1].first, c.event) << c.body;
    EXPECT_EQ(sink.events[1].second, c.payload) << c.body;
  }

  const auto asked = cloud.events("request");
  std::size_t tag_requests = 0;
  for (const auto& event : asked) {
    if (event.value("path", "") != "/api/config/connector-latest-tag") continue;
    ++tag_requests;
    EXPECT_EQ(event["machine_id_hash"], fleet_diagnostics::hash_machine_id("host-1234"));
    EXPECT_EQ(event["accept"], "application/json");
  }
  EXPECT_EQ(tag_requests, cases.size());
  ::unsetenv("CORVANE_API_ORIGIN");
  ::unsetenv("CORVANE_SUPPORT_DIR");
}

}  // namespace
}  // namespace corvane::updater
