#include "fleet/fleet_upload.hpp"

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_endpoint.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "auth/session_dead.hpp"
#include "diagnostics/fleet_role.hpp"
#include "fleet/fleet_meta_line.hpp"
#include "fleet/fleet_upload_loop.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/scan_orchestration/scan_fleet_metrics.hpp"
#include "local_output/exclusive_fleet_metrics.hpp"
#include "net/backend_origin.hpp"
#include "net/lan_address.hpp"
#include "proxy/port_state.hpp"
#include "support/access_jwt.hpp"
#include "support/log_test_support.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::fleet_diagnostics {
namespace {

using log_test::ScopedEnv;
using log_test::write_text;
using testing::TinyHttpServer;

const std::string kFleetKey = "fleet-key-for-tests-000026";
// Token-shaped secrets (long enough for the sanitiser's token rule) planted where the snapshot reads.
const std::string kRefreshToken = "RefreshTokenPlantedInAuthJson0123456789";
const std::string kAccessToken = "AccessTokenPlantedInAuthToken0123456789";

struct Request {
  std::string head;
  std::string body;
};

Request split(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, {}};
  return {raw.substr(0, end), raw.substr(end + 4)};
}

// A data directory with a sign-in and a stored access token, a text log that repeats both
// tokens, and the backend at a local server.
class FleetUploadTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    const auto data = root_ / "data";
    env_.emplace_back("CORVANE_SUPPORT_DIR", data.string());
    env_.emplace_back("XDG_DATA_HOME", (root_ / "xdg").string());
    env_.emplace_back("XDG_STATE_HOME", (root_ / "state").string());
    env_.emplace_back(fleet_role::kFleetRoleVariable, std::nullopt);
    env_.emplace_back(fleet_role::kHardwareModelVariable, "");
    write_text(data / "machine_id", "host-1234\n");
    write_text(data / "auth.json", R"({"refresh_token":")" + kRefreshToken +
                                       R"(","user_id":"user-1","email":"a@example.com"})");
    write_text(data / "auth_token", kAccessToken + "\n");
    write_text(root_ / "state/corvane/logs/CorvaneConnector.log",
               "[auth] error refresh_token=" + kRefreshToken + "\n[tunnel] Authorization: Bearer " + kAccessToken +
                   "\n[proxy] plain " + kAccessToken + "\n");
  }
  void TearDown() override {
    server_.reset();
    env_.clear();
    log_test::TempDirTest::TearDown();
  }

  void serve(TinyHttpServer::Handler handler, bool with_key = true) {
    server_.emplace(std::move(handler));
    ASSERT_TRUE(server_->listening());
    env_.emplace_back(backend_origin::kApiOriginVariable, server_->base());
    env_.emplace_back(backend_origin::kFleetKeyVariable, with_key ? std::optional(kFleetKey) : std::nullopt);
  }
  static TinyHttpServer::Handler answering(int status, std::string reason, std::string body) {
    return [=](const std::string&) { return TinyHttpServer::answer(status, reason, body, "application/json"); };
  }
  std::vector<Request> requests() const {
    std::vector<Request> split_requests;
    for (const auto& raw : server_->received()) split_requests.push_back(split(raw));
    return split_requests;
  }
  bool wait_for_requests(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_->received().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return server_->received().size() >= count;
  }

  std::list<ScopedEnv> env_;
  // The program's sign-in state, fresh for each test.
  std::shared_ptr<auth::AuthProcessState> sign_in_ = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  std::shared_ptr<proxy::LanAddress> lan_address_ = std::make_shared<proxy::LanAddress>();
  std::shared_ptr<proxy::BoundPort> bound_port_ = std::make_shared<proxy::BoundPort>();
  std::shared_ptr<local_core_adapter::LocalCoreHandle> library_ =
      std::make_shared<local_core_adapter::LocalCoreHandle>();
  scan_fleet_metrics::LastScanFleetMetrics& last_scan() { return library_->scan_fleet_metrics; }
  std::optional<TinyHttpServer> server_;
};

TEST_F(FleetUploadTest, the_upload_carries_the_fleet_key_and_a_snapshot_that_opens_with_the_meta_line) {
  serve(answering(200, "OK", "{}"));
  const Status uploaded = upload_snapshot(*sign_in_, *lan_address_, *bound_port_, last_scan(), "daily", std::nullopt,
                                          ReportingProgram::background_service);
  ASSERT_TRUE(uploaded) << uploaded.error().message;
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].head.starts_with("POST /api/fleet/diagnostics/upload HTTP/1.1")) << sent[0].head;
  EXPECT_NE(sent[0].head.find("X-Fleet-Key: " + kFleetKey), std::string::npos);
  EXPECT_NE(sent[0].head.find("Content-Type: application/json"), std::string::npos);

  const auto body = nlohmann::json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "connector_version", "gui_service_version_mismatch", "gui_version",
                                            "heal_outcome", "heal_rung_used", "jsonl", "machine_id", "platform",
                                            "primary_lan_ip", "proxy_port", "request_id", "service_version",
                                            "trigger", "user_id", "versions_match"}));
  EXPECT_EQ(body["trigger"], "daily");
  EXPECT_TRUE(body["request_id"].is_null());
  EXPECT_TRUE(body["user_id"].is_null());
  EXPECT_EQ(body["machine_id"], "host-1234");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["versions_match"], true);

  const std::string jsonl = body["jsonl"];
  const auto meta = nlohmann::json::parse(jsonl.substr(0, jsonl.find('\n')));
  EXPECT_EQ(meta["cat"], "meta");
  EXPECT_EQ(meta["msg"], "fleet snapshot");
  EXPECT_EQ(meta["data"]["machine_id_hash"], "m7cb5daa78c7dd481");
  EXPECT_EQ(meta["data"]["refresh_token_len_bucket"], "other");
  EXPECT_NE(jsonl.find("[auth] error refresh_token="), std::string::npos) << "the highlights are part of it";
}

TEST_F(FleetUploadTest, no_token_of_the_sign_in_reaches_the_backend) {
  serve(answering(200, "OK", "{}"));
  ASSERT_TRUE(upload_snapshot(*sign_in_, *lan_address_, *bound_port_, last_scan(), "daily", std::nullopt,
                              ReportingProgram::background_service));
  ASSERT_EQ(server_->received().size(), 1u);
  const std::string raw = server_->received().at(0);
  EXPECT_EQ(raw.find(kRefreshToken), std::string::npos);
  EXPECT_EQ(raw.find(kAccessToken), std::string::npos);
  EXPECT_EQ(split(raw).head.find("Authorization"), std::string::npos) << "the upload sends only the fleet key";
}

TEST_F(FleetUploadTest, an_admin_request_upload_carries_the_request_ids) {
  serve(answering(200, "OK", "{}"));
  ASSERT_TRUE(upload_snapshot(*sign_in_, *lan_address_, *bound_port_, last_scan(), "admin_request",
                              PollRequest{"req-9", "user-7"}, ReportingProgram::background_service));
  const auto body = nlohmann::json::parse(requests().at(0).body);
  EXPECT_EQ(body["trigger"], "admin_request");
  EXPECT_EQ(body["request_id"], "req-9");
  EXPECT_EQ(body["user_id"], "user-7");
}

TEST_F(FleetUploadTest, without_a_fleet_key_nothing_is_sent) {
  serve(answering(200, "OK", R"({"pending_request":{"request_id":"r","user_id":"u"}})"), /*with_key=*/false);
  const Status uploaded = upload_snapshot(*sign_in_, *lan_address_, *bound_port_, last_scan(), "daily", std::nullopt,
                                          ReportingProgram::background_service);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().message, kNoFleetKeyText);
  EXPECT_EQ(poll_pending_request(sign_in_->api_fallback, kAccessToken), std::nullopt);
  {
    const auto loop =
        start_upload_loop(sign_in_, lan_address_, bound_port_, library_,
                          {ReportingProgram::background_service,
                           {},
                           {std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::hours(24)},
                           {}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(server_->requests(), 0);
}

TEST_F(FleetUploadTest, a_refused_upload_reports_the_status_and_the_first_200_characters) {
  serve(answering(503, "Service Unavailable", std::string(1000, 'z')));
  const Status uploaded = upload_snapshot(*sign_in_, *lan_address_, *bound_port_, last_scan(), "daily", std::nullopt,
                                          ReportingProgram::background_service);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error().message, "upload HTTP 503 Service Unavailable \u2014 " + std::string(200, 'z'));
}

TEST_F(FleetUploadTest, the_loop_answers_a_pending_request_before_the_daily_upload_and_sends_one_daily) {
  serve([](const std::string& path) {
    if (path == kPollPath) {
      return TinyHttpServer::answer(200, "OK", R"({"pending_request":{"request_id":"r1","user_id":"u1"}})",
                                    "application/json");
    }
    return TinyHttpServer::answer(200, "OK", "{}", "application/json");
  });
  {
    const auto loop =
        start_upload_loop(sign_in_, lan_address_, bound_port_, library_,
                          {ReportingProgram::background_service,
                           {},
                           {std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::hours(24)},
                           {}});
    ASSERT_TRUE(wait_for_requests(6));
  }
  const auto sent = requests();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_TRUE(sent[0].head.starts_with("GET /api/fleet/diagnostics/poll "));
  EXPECT_NE(sent[0].head.find("Authorization: Bearer " + kAccessToken), std::string::npos);
  EXPECT_NE(sent[0].head.find("X-Fleet-Key: " + kFleetKey), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["trigger"], "admin_request");
  EXPECT_EQ(nlohmann::json::parse(sent[2].body)["trigger"], "daily");
  int daily = 0;
  for (const auto& request : sent) {
    if (!request.body.empty() && nlohmann::json::parse(request.body)["trigger"] == "daily") ++daily;
  }
  EXPECT_EQ(daily, 1);
}

// The program's exit stops the loop: a poll the backend never answers must not hold the exit
// for its 15 s time limit.
TEST_F(FleetUploadTest, stopping_the_loop_ends_a_poll_in_flight) {
  serve([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  auto stopped_at = std::chrono::steady_clock::now();
  {
    const auto loop =
        start_upload_loop(sign_in_, lan_address_, bound_port_, library_,
                          {ReportingProgram::background_service,
                           {},
                           {std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::hours(24)},
                           {}});
    ASSERT_TRUE(wait_for_requests(1));
    stopped_at = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(server_->received().size(), 1u);
}

// Without a live or stored token the loop refreshes the session itself, but never once it
// was declared expired: a dead session must not send its refresh token again.
TEST_F(FleetUploadTest, the_own_refresh_rung_refreshes_only_a_live_session) {
  std::filesystem::remove(root_ / "data/auth_token");
  const std::string fresh = auth_test::access_jwt("fresh-access");
  serve(answering(200, "OK",
                  nlohmann::json{{"access_token", fresh}, {"refresh_token", "RefreshTokenRotatedByTheGrant0001"}}.dump()));
  env_.emplace_back(auth_endpoint::kAuthOriginVariable, server_->base());
  env_.emplace_back(auth_endpoint::kAuthApikeyVariable, "anon-key-for-tests");
  auth::mark_session_expired(sign_in_->session_dead, sign_in_->health, "clear_credentials");
  EXPECT_EQ(read_access_token(*sign_in_, {}), std::nullopt);
  EXPECT_EQ(server_->requests(), 0);
  auth::revive_session(sign_in_->session_dead);
  EXPECT_EQ(read_access_token(*sign_in_, {}), fresh);
  EXPECT_EQ(server_->requests(), 1);
  EXPECT_NE(server_->last_request().find(kRefreshToken), std::string::npos);
}

TEST_F(FleetUploadTest, a_live_token_is_preferred_and_no_token_skips_only_the_poll) {
  std::filesystem::remove(root_ / "data/auth_token");
  EXPECT_EQ(read_access_token(*sign_in_, {}), std::nullopt);
  EXPECT_EQ(read_access_token(*sign_in_, [] { return std::optional<std::string>("live"); }), "live");
  serve(answering(200, "OK", "{}"));
  {
    const auto loop =
        start_upload_loop(sign_in_, lan_address_, bound_port_, library_,
                          {ReportingProgram::background_service,
                           {},
                           {std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::hours(24)},
                           {}});
    ASSERT_TRUE(wait_for_requests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].head.starts_with("POST /api/fleet/diagnostics/upload "));
}

TEST(FleetPollResponse, only_a_complete_request_is_pending) {
  const std::pair<const char*, std::optional<PollRequest>> answers[] = {
      {R"({"pending_request":{"request_id":"r","user_id":"u","extra":1}})", PollRequest{"r", "u"}},
      {R"({"pending_request":null})", std::nullopt},
      {R"({"other":true})", std::nullopt},
  };
  for (const auto& [body, pending] : answers) {
    const auto parsed = parse_poll_response(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(parsed->pending_request, pending) << body;
  }
  for (const char* invalid : {R"({"pending_request":{"request_id":"r"}})",
                              R"({"pending_request":{"request_id":"r","user_id":"u","user_id":"v"}})",
                              R"({"pending_request":{"request_id":1,"user_id":"u"}})", "[]", "not json"}) {
    EXPECT_FALSE(parse_poll_response(invalid)) << invalid;
  }
}

TEST(FleetUploadLoopTimings, the_environment_replaces_a_delay_only_with_a_positive_whole_number_of_seconds) {
  using std::chrono::seconds;
  const std::pair<std::optional<std::string>, seconds> cases[] = {
      {std::nullopt, seconds(120)}, {"5", seconds(5)},   {" +7 ", seconds(7)}, {"0", seconds(120)},
      {"-3", seconds(120)},         {"abc", seconds(120)}, {"1.5", seconds(120)}, {"86401", seconds(120)},
  };
  for (const auto& [text, expected] : cases) {
    const log_test::ScopedEnv delay("CORVANE_FLEET_START_DELAY_SECS", text);
    const log_test::ScopedEnv cycle("CORVANE_FLEET_CYCLE_SECS", text);
    const auto timings = upload_loop_timings_from_env();
    EXPECT_EQ(timings.start_delay, expected) << text.value_or("unset");
    EXPECT_EQ(timings.cycle_period, expected == seconds(120) ? seconds(300) : expected) << text.value_or("unset");
    EXPECT_EQ(timings.daily_interval, std::chrono::hours(24));
  }
}

class FleetMetaLineTest : public log_test::TempDirTest {
 protected:
  void SetUp() override {
    log_test::TempDirTest::SetUp();
    support_.emplace("CORVANE_SUPPORT_DIR", (root_ / "data").string());
    model_.emplace(fleet_role::kHardwareModelVariable, "");
    write_text(root_ / "data/machine_id", "host-1234\n");
  }
  void TearDown() override {
    support_.reset();
    model_.reset();
    log_test::TempDirTest::TearDown();
  }
  nlohmann::json data_of_meta_line(const ProgramFacts& facts = {}) {
    proxy::LanAddress lan_address;
    const auto line = nlohmann::json::parse(meta_line(sign_in_, snapshot_meta(lan_address, proxy::BoundPort{}),
                                                      VersionFields{"11.0.326", "11.0.300", false, 2, "banner"},
                                                      scan_fleet_metrics::last_scan_fleet_metrics(last_scan_), facts));
    return line["data"];
  }
  auth::AuthProcessState sign_in_{auth::no_auth_health_listener()};
  scan_fleet_metrics::LastScanFleetMetrics last_scan_;
  std::optional<ScopedEnv> support_;
  std::optional<ScopedEnv> model_;
};

TEST_F(FleetMetaLineTest, conditional_keys_appear_only_with_their_facts) {
  const char* scan_keys[] = {"scan_post_scan_gated_unstable", "scan_reconciliation_delta", "scan_parallel_workers",
                             "scan_set_aside_count", "albums_with_zero_present_tracks"};
  auto data = data_of_meta_line();
  EXPECT_EQ(data["versions_match"], false);
  EXPECT_EQ(data["gui_service_version_mismatch"], true);
  EXPECT_EQ(data["heal_rung_used"], 2);
  EXPECT_EQ(data["service_version"], "11.0.300");
  EXPECT_FALSE(data.contains("refresh_token_len_bucket"));
  EXPECT_FALSE(data.contains("fleet_role"));
  EXPECT_FALSE(data.contains("exclusive_init_failed_debounced_total"));
  EXPECT_FALSE(data.contains("webview_reload_cause_counts"));
  EXPECT_FALSE(data.contains("auth_reauth_required_count"));
  for (const char* key : scan_keys) EXPECT_FALSE(data.contains(key)) << key;
  // Always there, even with nothing to count.
  EXPECT_EQ(data["webview_reload_session_total"], 0);
  EXPECT_EQ(data["auth_health_status"], "healthy");

  exclusive_fleet_metrics::reset_exclusive_fleet_metrics_for_tests();
  exclusive_fleet_metrics::record_exclusive_init_failed_debounced("hw:USB-DAC");
  exclusive_fleet_metrics::record_exclusive_init_failed_debounced("hw:USB-DAC");
  auth::mark_session_expired(sign_in_.session_dead, sign_in_.health, "auth_family_revoked");
  scan_fleet_metrics::record_scan_fleet_metrics(last_scan_, true, -3, 4, 5, 6, 7, 8);
  ScopedEnv role(fleet_role::kFleetRoleVariable, "lab");
  ProgramFacts facts;
  facts.webview_reload_cause_counts = {{"initial_launch", 1}, {"frontend_stale", 2}};
  facts.webview_reload_session_total = 3;
  data = data_of_meta_line(facts);
  exclusive_fleet_metrics::reset_exclusive_fleet_metrics_for_tests();
  for (const char* key : scan_keys) EXPECT_TRUE(data.contains(key)) << key;
  EXPECT_EQ(data["scan_reconciliation_delta"], -3);
  EXPECT_EQ(data["albums_with_zero_present_tracks"], 8);
  EXPECT_EQ(data["fleet_role"], "lab");
  EXPECT_EQ(data["webview_reload_cause_counts"], (nlohmann::json{{"frontend_stale", 2}, {"initial_launch", 1}}));
  EXPECT_EQ(data["webview_reload_session_total"], 3);
  EXPECT_EQ(data["exclusive_init_failed_debounced_total"], (nlohmann::json{{"hw:USB-DAC", 2}}));
  EXPECT_EQ(data["auth_reauth_required_count"], 1);
  EXPECT_EQ(data["auth_health_status"], "reauth_required");
}

}  // namespace
}  // namespace corvane::fleet_diagnostics
