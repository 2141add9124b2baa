#include "auth/auth_refresh_http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/access_jwt.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::auth::auth_refresh_http {
namespace {

using testing::TinyHttpServer;

constexpr std::string_view kApikey = "anon-key-for-tests.eyJyb2xlIjoiYW5vbiJ9.signature";
constexpr std::string_view kSentToken = "rt-sent-token-0001";

// A stand-in for the token bookkeeping around the grant: fingerprints that show which token
// they name without being the token, a shape test, and a record of refusals.
struct FakeBookkeeping {
  std::vector<std::pair<std::string, std::string>> refusals;  // (fp, body)

  RefreshGrantHooks hooks() {
    return RefreshGrantHooks{
        [](std::string_view token) { return "fp" + std::to_string(token.size()) + std::string(token.substr(token.size() - 1)); },
        [](std::string_view token) { return token.starts_with("rt-") && token.size() >= 8; },
        [this](std::string_view fp, std::string_view body) { refusals.emplace_back(fp, body); }};
  }
};

auth_endpoint::RefreshGrantSettings settings_for(const TinyHttpServer& server) {
  return auth_endpoint::RefreshGrantSettings{server.base(), std::string(kApikey), std::chrono::seconds(8)};
}

std::string json_answer(int status, const std::string& reason, const std::string& body) {
  return TinyHttpServer::answer(status, reason, body, "application/json");
}

TEST(RefreshGrant, answers_of_the_token_endpoint_become_tokens_or_the_callers_error_texts) {
  const std::string used =
      R"({"code":400,"error_code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})";
  const std::string not_found = R"({"code":400,"error_code":"refresh_token_not_found","msg":"Invalid Refresh Token"})";
  const std::string invalid_grant = R"({"error":"invalid_grant","error_description":"revoked"})";
  struct Case {
    std::string name;
    std::string reply;
    std::optional<RefreshedTokens> expected;
    std::string expected_error;  // prefix of the error text
    bool refused;                // the refusal hook hears of it
  };
  const std::string at1 = auth_test::access_jwt("at-1");
  const auto granted = [](const nlohmann::json& body) { return json_answer(200, "OK", body.dump()); };
  const std::vector<Case> cases = {
      {"rotated", granted({{"access_token", at1}, {"refresh_token", "rt-rotated-2"}, {"expires_in", 3600}}),
       RefreshedTokens{at1, "rt-rotated-2"}, "", false},
      {"no rotation keeps the sent token", granted({{"access_token", at1}}), RefreshedTokens{at1, std::string(kSentToken)},
       "", false},
      {"null rotation keeps the sent token", granted({{"access_token", at1}, {"refresh_token", nullptr}}),
       RefreshedTokens{at1, std::string(kSentToken)}, "", false},
      {"empty access token", granted({{"access_token", ""}}), std::nullopt,
       "refresh returned malformed access token (len=0)", false},
      {"access token no JWT", granted({{"access_token", "x.y.z"}, {"refresh_token", "rt-rotated-2"}}), std::nullopt,
       "refresh returned malformed access token (len=5)", false},
      {"corrupt rotated token", granted({{"access_token", at1}, {"refresh_token", "bad"}}), std::nullopt,
       "refresh returned corrupt token (len=3)", false},
      {"no access token", json_answer(200, "OK", R"({"refresh_token":"rt-rotated-2"})"), std::nullopt,
       "no access_token in response", false},
      {"not JSON", json_answer(200, "OK", "<html>gateway</html>"), std::nullopt, "parse refresh response: invalid JSON",
       false},
      {"already used", json_answer(400, "Bad Request", used), std::nullopt, "refresh failed (400 Bad Request): " + used,
       true},
      {"not found", json_answer(400, "Bad Request", not_found), std::nullopt,
       "refresh failed (400 Bad Request): " + not_found, true},
      {"invalid grant", json_answer(401, "Unauthorized", invalid_grant), std::nullopt,
       "refresh failed (401 Unauthorized): " + invalid_grant, true},
      {"server error", json_answer(500, "Internal Server Error", "upstream down"), std::nullopt,
       "refresh failed (500 Internal Server Error): upstream down", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttpServer server([&](const std::string&) { return c.reply; });
    ASSERT_TRUE(server.listening());
    FakeBookkeeping bookkeeping;
    auto result = refresh_access_token_http(kSentToken, bookkeeping.hooks(), settings_for(server));
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->access_token, c.expected->access_token);
      EXPECT_EQ(result->refresh_token, c.expected->refresh_token);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().message.starts_with(c.expected_error)) << result.error().message;
    }
    if (c.refused) {
      ASSERT_EQ(bookkeeping.refusals.size(), 1u);
      EXPECT_EQ(bookkeeping.refusals[0].first, "fp181");
      EXPECT_EQ(bookkeeping.refusals[0].second, c.reply.substr(c.reply.find("\r\n\r\n") + 4));
    } else {
      EXPECT_TRUE(bookkeeping.refusals.empty());
    }
  }
}

TEST(RefreshGrant, sends_one_post_with_the_key_and_the_token_and_logs_neither) {
  const std::string access = auth_test::access_jwt("at-secret-access");
  TinyHttpServer server([&access](const std::string&) {
    return json_answer(200, "OK", nlohmann::json{{"access_token", access}, {"refresh_token", "rt-rotated-9"}}.dump());
  });
  ASSERT_TRUE(server.listening());
  auto text_log = discovery_test::watch_text_log();
  FakeBookkeeping bookkeeping;

  auto result = refresh_access_token_http(kSentToken, bookkeeping.hooks(), settings_for(server));
  ASSERT_TRUE(result.ok()) << result.error().message;

  ASSERT_EQ(server.requests(), 1);
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("POST /auth/v1/token?grant_type=refresh_token HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\napikey: " + std::string(kApikey) + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
  const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
  EXPECT_EQ(body, (nlohmann::json{{"refresh_token", kSentToken}}));

  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] daemon refresh attempt old_fp=fp181").size(), 1u);
  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] daemon refresh API ok old_fp=fp181 new_fp=fp129 token_changed=true")
                .size(),
            1u);
  for (std::string_view secret : {kApikey, kSentToken, std::string_view("rt-rotated-9"), std::string_view(access)}) {
    EXPECT_TRUE(text_log.lines_with(secret).empty()) << secret;
  }
}

TEST(RefreshGrant, a_refusal_is_logged_with_status_and_body_but_not_the_key) {
  TinyHttpServer server([](const std::string&) { return json_answer(401, "Unauthorized", R"({"error":"invalid_grant"})"); });
  ASSERT_TRUE(server.listening());
  auto text_log = discovery_test::watch_text_log();
  FakeBookkeeping bookkeeping;
  ASSERT_FALSE(refresh_access_token_http(kSentToken, bookkeeping.hooks(), settings_for(server)).ok());
  EXPECT_EQ(text_log
                .lines_with("[Auth:lifecycle] daemon refresh failed old_fp=fp181 status=401 Unauthorized "
                            "error={\"error\":\"invalid_grant\"}")
                .size(),
            1u);
  EXPECT_TRUE(text_log.lines_with(kApikey).empty());
}

TEST(RefreshGrant, without_an_api_key_nothing_is_sent) {
  TinyHttpServer server([](const std::string&) { return json_answer(200, "OK", R"({"access_token":"a"})"); });
  ASSERT_TRUE(server.listening());
  auto settings = settings_for(server);
  settings.apikey.reset();
  FakeBookkeeping bookkeeping;
  auto result = refresh_access_token_http(kSentToken, bookkeeping.hooks(), settings);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.starts_with("refresh client build failed: ")) << result.error().message;
  EXPECT_NE(result.error().message.find("CORVANE_AUTH_APIKEY"), std::string::npos);
  EXPECT_EQ(server.requests(), 0);
}

TEST(RefreshGrant, a_silent_server_ends_the_grant_at_the_time_limit) {
  TinyHttpServer server([](const std::string&) { return std::optional<std::string>(); });
  ASSERT_TRUE(server.listening());
  auto settings = settings_for(server);
  settings.timeout = std::chrono::seconds(1);
  FakeBookkeeping bookkeeping;
  const auto started = std::chrono::steady_clock::now();
  auto result = refresh_access_token_http(kSentToken, bookkeeping.hooks(), settings);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  // The send bound and the client's own limit are equal; whichever fires first, the failure is
  // the bound's, the text the refresh frees its slot on.
  EXPECT_EQ(result.error().message, "refresh timed out after 1s");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(RefreshGrant, transport_failures_carry_the_clients_network_phrase) {
  // Held and never listening: a port only just freed could go to the server below.
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  TinyHttpServer plain([](const std::string&) { return json_answer(200, "OK", R"({"access_token":"a"})"); });
  ASSERT_TRUE(plain.listening());
  struct Case {
    std::string name;
    std::string origin;
    std::string phrase;
  };
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(refusing.port()), "connection refused"},
      // TLS is always verified and spoken: an https origin that answers in plain text fails
      // in the handshake.
      {"no tls", "https://127.0.0.1:" + std::to_string(plain.port()), "tls handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBookkeeping bookkeeping;
    auto result = refresh_access_token_http(
        kSentToken, bookkeeping.hooks(), auth_endpoint::RefreshGrantSettings{c.origin, std::string(kApikey), std::chrono::seconds(8)});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message.starts_with("refresh request failed: error sending request for url (" + c.origin +
                                                   "/auth/v1/token)"))
        << result.error().message;
    EXPECT_NE(result.error().message.find(c.phrase), std::string::npos) << result.error().message;
  }
}

}  // namespace
}  // namespace corvane::auth::auth_refresh_http
