// The fake cloud against the project's HTTP client: TLS verified against the CA it made at
// start (through SSL_CERT_FILE), refresh tokens that rotate once and revoke their family when
// reused, the apikey and fleet-key checks, scripted faults, and the primary API host that
// resets or refuses while the alternate one answers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/hash.hpp"
#include "common/http_client.hpp"
#include "fake_cloud_process.hpp"
#include "support/trusted_ca.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "anon-key-for-tests";
constexpr const char* kFleetKey = "fleet-key-for-tests-000000";

FakeCloudProcess start_cloud(std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"--auth",   "127.0.0.2", "--api",       "127.0.0.3", "--alternate-api",
                                        "127.0.0.4", "--apikey", kApiKey,       "--fleet-key", kFleetKey};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return FakeCloudProcess(std::move(arguments));
}

Result<HttpResponse> send(HttpMethod method, const std::string& url, std::vector<HttpHeader> headers,
                          std::string body = {}, std::chrono::milliseconds limit = 5s) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.total_timeout = limit;
  return HttpClient().send(std::move(request));
}

Result<HttpResponse> refresh(const FakeCloudProcess& cloud, const std::string& token, const std::string& apikey = kApiKey,
                             std::chrono::milliseconds limit = 5s) {
  std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}};
  if (!apikey.empty()) headers.push_back({"apikey", apikey});
  return send(HttpMethod::post, cloud.origin("auth") + "/auth/v1/token?grant_type=refresh_token", std::move(headers),
              nlohmann::json{{"refresh_token", token}}.dump(), limit);
}

nlohmann::json body_of(const Result<HttpResponse>& answer) {
  return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
}

// The claims of a JWT, read without checking its signature.
nlohmann::json jwt_claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  std::string part = token.substr(first + 1, second - first - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part.push_back('=');
  const auto decoded = base64::decode(part);
  return decoded ? nlohmann::json::parse(*decoded, nullptr, false) : nlohmann::json();
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The token endpoint's log lines with that outcome, per presented token fingerprint.
std::map<std::string, int> token_results(const FakeCloudProcess& cloud, const std::string& result) {
  std::map<std::string, int> counts;
  for (const auto& event : cloud.events("request")) {
    if (event.value("path", "") == "/auth/v1/token" && event.value("result", nlohmann::json()) == result) {
      ++counts[event["token_fp"].get<std::string>()];
    }
  }
  return counts;
}

TEST(FakeCloud, refresh_tokens_rotate_once_and_a_reused_one_revokes_its_family) {
  auto cloud = start_cloud({"--token-life", "600"});
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const auto first = cloud.create_family("user-1", "ada@example.com", 90s);
  ASSERT_EQ(first.size(), 12u) << first;
  {
    const testing::TrustedCa nobody("/dev/null");
    EXPECT_FALSE(refresh(cloud, first)) << "a client that does not trust the run's CA is refused";
  }
  const testing::TrustedCa trust(cloud.ca_file());

  const auto rotated = refresh(cloud, first);
  ASSERT_TRUE(rotated) << rotated.error().message;
  ASSERT_EQ(rotated->status, 200) << rotated->body;
  const auto grant = body_of(rotated);
  const auto second = grant.value("refresh_token", "");
  EXPECT_EQ(second.size(), 12u);
  EXPECT_NE(second, first);
  EXPECT_EQ(grant["token_type"], "bearer");
  EXPECT_EQ(grant["expires_in"], 90) << "the family's own life wins over --token-life";
  EXPECT_EQ(grant["user"]["id"], "user-1");
  EXPECT_EQ(grant["user"]["email"], "ada@example.com");
  const auto claims = jwt_claims(grant.value("access_token", ""));
  EXPECT_EQ(claims["sub"], "user-1");
  EXPECT_NEAR(claims.value("exp", std::int64_t{0}), unix_now() + 90, 5);

  const auto poll = [&](const std::string& access_token) {
    return send(HttpMethod::get, cloud.origin("api") + "/api/fleet/diagnostics/poll",
                {{"X-Fleet-Key", kFleetKey}, {"Authorization", "Bearer " + access_token}});
  };
  const auto pending = poll(grant["access_token"]);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->status, 200);
  EXPECT_EQ(body_of(pending), nlohmann::json::parse(R"({"pending_request":null})"));

  const auto third = body_of(refresh(cloud, second)).value("refresh_token", "");
  ASSERT_FALSE(third.empty());

  const auto reused = refresh(cloud, first);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 400);
  EXPECT_EQ(body_of(reused)["error_code"], "refresh_token_already_used");
  const auto revoked = refresh(cloud, third);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 400);
  EXPECT_EQ(body_of(revoked)["error_code"], "refresh_token_not_found") << "the live token died with its family";
  EXPECT_EQ(poll(grant["access_token"])->status, 401) << "a revoked family's access tokens are refused";

  const auto spent = token_results(cloud, "rotated");
  EXPECT_EQ(spent, (std::map<std::string, int>{{hash::token_fingerprint(first), 1}, {hash::token_fingerprint(second), 1}}));
  EXPECT_EQ(token_results(cloud, "already_used"), (std::map<std::string, int>{{hash::token_fingerprint(first), 1}}));
  for (const auto& event : cloud.events("request")) {
    EXPECT_EQ(event["listener"], event["path"] == "/auth/v1/token" ? "auth" : "api");
  }
}

TEST(FakeCloud, the_token_endpoint_wants_the_apikey_and_a_refused_call_spends_nothing) {
  auto cloud = start_cloud();
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const testing::TrustedCa trust(cloud.ca_file());
  const auto token = cloud.create_family("user-2", "bo@example.com");
  struct Case {
    std::string apikey;
    std::string message;
  };
  for (const Case& c : {Case{"", "No API key found in request"}, Case{"another-key", "Invalid API key"}}) {
    SCOPED_TRACE(c.apikey);
    const auto answer = refresh(cloud, token, c.apikey);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(body_of(answer)["message"], c.message);
  }
  EXPECT_EQ(refresh(cloud, token)->status, 200);
}

TEST(FakeCloud, a_scripted_fault_answers_the_next_refresh_only) {
  auto cloud = start_cloud();
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const testing::TrustedCa trust(cloud.ca_file());
  struct Case {
    std::string kind;
    int status;              // 0: no answer reaches the client
    std::string body_holds;  // a text of the answer's body
    bool spends_token;
  };
  const std::vector<Case> cases = {
      {"invalid_grant", 401, R"("error":"invalid_grant")", false},
      {"refresh_token_not_found", 400, R"("error_code":"refresh_token_not_found")", false},
      {"500", 500, "", false},
      {"not_json", 200, "<html>", false},
      {"silence", 0, "", false},
      {"stall", 0, "", false},
      {"no_refresh_token", 200, R"("access_token")", false},
      {"corrupt_refresh_token", 200, R"("refresh_token":"abc123")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto token = cloud.create_family("user-3", "cy@example.com");
    ASSERT_TRUE(cloud.queue_fault(c.kind));
    const auto faulted = refresh(cloud, token, kApiKey, 1500ms);
    if (c.status == 0) {
      EXPECT_FALSE(faulted);
    } else {
      ASSERT_TRUE(faulted) << faulted.error().message;
      EXPECT_EQ(faulted->status, c.status);
      EXPECT_NE(faulted->body.find(c.body_holds), std::string::npos) << faulted->body;
      if (c.kind == "no_refresh_token") {
        EXPECT_FALSE(body_of(faulted).contains("refresh_token"));
      }
    }
    const auto next = refresh(cloud, token);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->status, c.spends_token ? 400 : 200) << next->body;
  }
  EXPECT_FALSE(cloud.queue_fault("corrupt_refresh_token", "poll")) << "a token fault belongs to the token route";
}

TEST(FakeCloud, fleet_routes_check_their_keys_and_answer_a_pending_request_until_it_is_uploaded) {
  auto cloud = start_cloud();
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  const testing::TrustedCa trust(cloud.ca_file());
  const auto access = body_of(refresh(cloud, cloud.create_family("user-4", "di@example.com"))).value("access_token", "");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(cloud.control("/_control/pending?request_id=req-7&user_id=user-4").is_null());
  const auto api = cloud.origin("alternate-api");
  const auto poll = [&](std::vector<HttpHeader> headers) {
    const auto answer = send(HttpMethod::get, api + "/api/fleet/diagnostics/poll", std::move(headers));
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(poll({{"X-Fleet-Key", kFleetKey}}), 401);
  EXPECT_EQ(poll({{"X-Fleet-Key", "wrong"}, {"Authorization", "Bearer " + access}}), 401);
  const auto pending = send(HttpMethod::get, api + "/api/fleet/diagnostics/poll",
                            {{"X-Fleet-Key", kFleetKey}, {"Authorization", "Bearer " + access}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(body_of(pending)["pending_request"], nlohmann::json::parse(R"({"request_id":"req-7","user_id":"user-4"})"));

  const auto upload = [&](const std::string& key) {
    const auto answer = send(HttpMethod::post, api + "/api/fleet/diagnostics/upload",
                             {{"X-Fleet-Key", key}, {"Content-Type", "application/json"}},
                             R"({"trigger":"admin_request","request_id":"req-7","jsonl":"{}"})");
    return answer ? answer->status : 0;
  };
  EXPECT_EQ(upload("wrong"), 401);
  EXPECT_EQ(upload(kFleetKey), 200);
  const auto after = send(HttpMethod::get, api + "/api/fleet/diagnostics/poll",
                          {{"X-Fleet-Key", kFleetKey}, {"Authorization", "Bearer " + access}});
  EXPECT_TRUE(body_of(after)["pending_request"].is_null());
  const auto uploads = cloud.events("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["body"]["request_id"], "req-7");

  const auto report = send(HttpMethod::post, api + "/api/devices/field-report",
                           {{"Authorization", "Bearer " + access}, {"Content-Type", "application/json"}},
                           R"({"renderer_id":"r-1","success":true})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, 200);
  const auto reports = cloud.events("field_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["token_fp"], hash::token_fingerprint(access));
  EXPECT_EQ(reports[0]["authorized"], true);
  EXPECT_EQ(reports[0]["body"]["renderer_id"], "r-1");
}

TEST(FakeCloud, the_primary_api_resets_handshakes_or_refuses_while_the_alternate_answers) {
  struct Case {
    std::string handshake;
    std::string error_holds;
  };
  for (const Case& c : {Case{"reset", "connection reset"}, Case{"refuse", "connection refused"}}) {
    SCOPED_TRACE(c.handshake);
    auto cloud = start_cloud({"--primary-handshake", c.handshake});
    ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
    const testing::TrustedCa trust(cloud.ca_file());
    const auto match = [&](const std::string& role) {
      return send(HttpMethod::get, cloud.origin(role) + "/api/devices/match?name=Den", {});
    };
    const auto primary = match("api");
    ASSERT_FALSE(primary) << "status " << primary->status;
    // Compared without case: the wording of a reset mid-handshake is the TLS library's.
    std::string error = primary.error().message;
    for (char& ch : error) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(error.find(c.error_holds), std::string::npos) << primary.error().message;
    const auto alternate = match("alternate-api");
    ASSERT_TRUE(alternate) << alternate.error().message;
    EXPECT_EQ(alternate->status, 200);
    std::vector<std::string> outcomes;
    for (const auto& event : cloud.events("request")) {
      outcomes.push_back(event["listener"].get<std::string>() + " " + event["outcome"].dump());
    }
    if (c.handshake == "reset") {
      EXPECT_EQ(outcomes, (std::vector<std::string>{R"(api "handshake_reset")", "alternate-api 200"}));
      ASSERT_FALSE(cloud.control("/_control/primary?handshake=complete").is_null());
      const auto healed = match("api");
      ASSERT_TRUE(healed) << healed.error().message;
      EXPECT_EQ(healed->status, 200);
    } else {
      EXPECT_EQ(outcomes, (std::vector<std::string>{"alternate-api 200"})) << "nothing reached the primary";
    }
  }
}

// The thread stacks the process has mapped, from /proc: a stack is a writable mapping of at
// least 1 MiB right above a one-page guard. Malloc's per-thread arenas (64 MiB reservations
// that are never given back) are not counted, so they cannot pass for kept threads.
std::size_t mapped_thread_stacks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::size_t stacks = 0;
  unsigned long guard_end = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    const std::string_view mode(perms);
    if (mode == "rw-p" && start == guard_end && end - start >= (1ul << 20)) ++stacks;
    guard_end = mode == "---p" && end - start == 4096 ? end : 0;
  }
  return stacks;
}

// A client polling the control routes opens a connection per request: a thread left unjoined
// after its connection ended keeps its stack mapped, until new threads can no longer start.
TEST(FakeCloud, ended_connections_give_their_threads_back_while_it_runs) {
  const FakeCloudProcess cloud = start_cloud();
  ASSERT_TRUE(cloud.ready()) << cloud.ready_line();
  ASSERT_FALSE(cloud.control("/_control/relay/seen").is_null());
  const std::size_t before = mapped_thread_stacks(cloud.pid());
  ASSERT_GT(before, 0u) << "the listeners' threads have stacks";
  for (int i = 0; i < 400; ++i) ASSERT_FALSE(cloud.control("/_control/relay/seen").is_null()) << "request " << i;
  // Under load a few connections may not have seen their end yet; each accept joins those that
  // have, so poll a little before judging. 400 kept threads would keep 400 stacks.
  std::size_t after = mapped_thread_stacks(cloud.pid());
  for (int poll = 0; poll < 50 && after > before + 16; ++poll) {
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(cloud.control("/_control/relay/seen").is_null());
    after = mapped_thread_stacks(cloud.pid());
  }
  EXPECT_LE(after, before + 16) << before << " stacks before, " << after << " after";
}

}  // namespace
}  // namespace corvane
