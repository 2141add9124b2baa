#include "auth/refresh_rotate_and_persist.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/auth_json_read.hpp"
#include "auth/auth_json_write.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/live_token.hpp"
#include "auth/persisted_refresh.hpp"
#include "auth/refresh_outcome_memory.hpp"
#include "auth/revoked_family.hpp"
#include "auth/session_dead.hpp"
#include "auth/refused_fps.hpp"
#include "auth/token_fp.hpp"
#include "auth/unanswered_grant.hpp"
#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth_test_support.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "ipc/events.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "state/auth_token.hpp"
#include "support/access_jwt.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/tiny_http_server.hpp"

namespace corvane::auth {
namespace {

using auth_test::kTokenA;
using auth_test::kTokenB;
using testing::TinyHttpServer;

const std::string kAlreadyUsed = R"({"code":400,"error_code":"refresh_token_already_used","msg":"Already Used"})";

std::string json_answer(int status, const std::string& reason, const nlohmann::json& body) {
  return TinyHttpServer::answer(status, reason, body.dump(), "application/json");
}

// A token endpoint with real rotation: every token is spent by its first grant and answered
// "already used" afterwards; each grant hands out a new refresh token.
class RotatingTokenEndpoint {
 public:
  enum class Rotation { rotate, corrupt };

  explicit RotatingTokenEndpoint(std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : server_([this, pause](const std::string&) { return answer(pause); }) {}

  std::string base() const { return server_.base(); }
  int grants() const { return server_.requests(); }
  void spend(const std::string& token) { spent_.insert(token); }
  void set_rotation(Rotation rotation) { rotation_ = rotation; }
  // The refresh token of every grant, in order.
  std::vector<std::string> sent_tokens() const {
    std::vector<std::string> tokens;
    for (const auto& request : server_.received()) tokens.push_back(body_token(request));
    return tokens;
  }
  static std::string rotated_token(int n) { return "refresh-token-rotated-" + std::to_string(1000 + n); }

 private:
  static std::string body_token(const std::string& request) {
    const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4), nullptr, false);
    return body.is_object() && body.contains("refresh_token") ? body["refresh_token"].get<std::string>() : "";
  }
  // The server answers one request at a time on its own thread: the latest request is this one.
  std::optional<std::string> answer(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    const std::string token = body_token(server_.last_request());
    if (!spent_.insert(token).second) return json_answer(400, "Bad Request", nlohmann::json::parse(kAlreadyUsed));
    ++issued_;
    const std::string next = rotation_ == Rotation::corrupt ? "bad" : rotated_token(issued_);
    return json_answer(200, "OK",
                       {{"access_token", auth_test::access_jwt("access-" + std::to_string(issued_))}, {"refresh_token", next}});
  }

  std::set<std::string> spent_;
  int issued_ = 0;
  Rotation rotation_ = Rotation::rotate;
  TinyHttpServer server_;  // last: its thread uses everything above
};

class RefreshRotateAndPersistTest : public auth_test::AuthDataDirTest {
 protected:
  void start_endpoint(std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    endpoint_.emplace(pause);
    origin_.emplace("CORVANE_AUTH_ORIGIN", endpoint_->base());
  }
  void SetUp() override {
    auth_test::AuthDataDirTest::SetUp();
    apikey_.emplace("CORVANE_AUTH_APIKEY", "anon-key-for-tests");
    revive_session(sign_in_.session_dead);
    write_sign_in(kTokenA);
  }
  void TearDown() override {
    revive_session(sign_in_.session_dead);
    origin_.reset();
    apikey_.reset();
    endpoint_.reset();
    auth_test::AuthDataDirTest::TearDown();
  }
  void write_sign_in(const std::string& token) {
    log_test::write_text(data_ / "auth.json", *serialize_auth_credentials(signed_in(token)));
  }
  static AuthCredentials signed_in(const std::string& token) { return {token, "user-1", "user@example.com"}; }
  std::string auth_json_text() const { return log_test::read_text(data_ / "auth.json"); }

  std::optional<RotatingTokenEndpoint> endpoint_;
  std::optional<log_test::ScopedEnv> origin_;
  std::optional<log_test::ScopedEnv> apikey_;
};

TEST_F(RefreshRotateAndPersistTest, a_rotated_token_is_on_disk_before_the_access_token_is_published) {
  start_endpoint();
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->access_token, auth_test::access_jwt("access-1"));
  EXPECT_EQ(outcome->refresh_token, RotatingTokenEndpoint::rotated_token(1));
  EXPECT_TRUE(outcome->rotated);
  EXPECT_EQ(parse_auth_credentials(auth_json_text())->refresh_token, RotatingTokenEndpoint::rotated_token(1));
  EXPECT_EQ(auth_session_adopt::take_pending_adopted_access(sign_in_.adoption), auth_test::access_jwt("access-1"));
  EXPECT_EQ(tunnel::load_auth_token(), auth_test::access_jwt("access-1"));
}

// The live-slot rung: the held token while it may be served; an empty slot is refreshed and
// holds the new token for 3300 s; a refresh token already refused, or a dead session, asks the
// endpoint nothing.
TEST_F(RefreshRotateAndPersistTest, the_live_slot_rung_serves_refreshes_and_skips_what_it_must) {
  start_endpoint();
  const auto text_log = discovery_test::watch_text_log();
  LiveTokenStore live;
  live.store("held-access");
  EXPECT_EQ(get_or_refresh_persisted(sign_in_, live), "held-access");
  EXPECT_EQ(endpoint_->grants(), 0);

  live.clear();
  EXPECT_EQ(get_or_refresh_persisted(sign_in_, live), auth_test::access_jwt("access-1"));
  EXPECT_EQ(endpoint_->grants(), 1);
  const auto held = live.snapshot();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->token, auth_test::access_jwt("access-1"));
  const auto serve_for = held->serve_until - live.clock().now_steady();
  EXPECT_GT(serve_for, kLiveTokenServeFor - std::chrono::seconds(10));
  EXPECT_LE(serve_for, kLiveTokenServeFor);

  live.clear();
  const std::string fp = token_fp(RotatingTokenEndpoint::rotated_token(1));
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, fp);
  EXPECT_EQ(get_or_refresh_persisted(sign_in_, live), std::nullopt);
  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 fp=" + fp +
                                " is dead, waiting for re-login").size(),
            1u);

  // A dead session where this process may refresh: nothing, and the line that says why (the
  // ladder's next rung reads the stored token).
  mark_session_expired(sign_in_.session_dead, sign_in_.health, "auth_family_revoked");
  EXPECT_EQ(get_or_refresh_persisted(sign_in_, live), std::nullopt);
  EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 session dead").size(), 1u);
  // Where the service owns refresh (here while a hand-off runs): the stored access token.
  {
    daemon::ServiceHandoffScope handoff(sign_in_.service_handoff);
    EXPECT_EQ(get_or_refresh_persisted(sign_in_, live), auth_test::access_jwt("access-1")) << "the stored access token";
    EXPECT_EQ(text_log.lines_with("[Auth:lifecycle] get_or_refresh_persisted skipped \u2014 service owns refresh").size(),
              1u);
  }
  EXPECT_EQ(endpoint_->grants(), 1);
}

// A rotation that cannot be persisted (here refused as a dead token) must leave the access token
// unpublished: serving it would bind the session to a refresh token nobody kept.
TEST_F(RefreshRotateAndPersistTest, a_rotation_that_is_not_persisted_publishes_nothing) {
  start_endpoint();
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, token_fp(RotatingTokenEndpoint::rotated_token(1)));
  const std::string before = auth_json_text();
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(auth_json_text(), before);
  EXPECT_EQ(tunnel::load_auth_token(), std::nullopt);
}

TEST_F(RefreshRotateAndPersistTest, a_corrupt_rotated_token_writes_nothing) {
  start_endpoint();
  endpoint_->set_rotation(RotatingTokenEndpoint::Rotation::corrupt);
  const std::string before = auth_json_text();
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "refresh returned corrupt token (len=3)");
  EXPECT_EQ(auth_json_text(), before);
  EXPECT_EQ(tunnel::load_auth_token(), std::nullopt);
}

TEST_F(RefreshRotateAndPersistTest, the_grant_starts_from_the_token_on_disk_not_the_callers) {
  start_endpoint();
  write_sign_in(kTokenB);
  ASSERT_TRUE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  EXPECT_EQ(endpoint_->sent_tokens(), std::vector<std::string>{kTokenB});
}

TEST_F(RefreshRotateAndPersistTest, concurrent_callers_of_one_process_share_one_grant) {
  start_endpoint(std::chrono::milliseconds(300));
  std::vector<Result<RefreshOutcome>> outcomes(4, fail("not run"));
  {
    std::vector<std::jthread> callers;
    for (auto& outcome : outcomes) {
      callers.emplace_back([this, &outcome] {
        outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
      });
    }
  }
  EXPECT_EQ(endpoint_->grants(), 1);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->access_token, auth_test::access_jwt("access-1"));
  }
}

// A caller served from the last outcome counts itself among the coalesced even when nobody
// was waiting behind a refresh; the refresh that made the outcome counts its waiters only.
TEST_F(RefreshRotateAndPersistTest, a_caller_served_from_the_last_outcome_reports_at_least_one_coalesced_caller) {
  start_endpoint();
  const auto beacons = discovery_test::watch_diagnostic_log();
  ASSERT_TRUE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  const auto again = refresh_rotate_and_persist(sign_in_, "get_or_refresh_persisted", signed_in(kTokenA));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(endpoint_->grants(), 1);
  const auto sent = beacons.lines_with("\"auth_refresh_beacon\"");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[0])["data"]["coalesced_count"], 0);
  EXPECT_EQ(nlohmann::json::parse(sent[1])["data"]["coalesced_count"], 1);
}

// Without the lock both programs would read the same token from "auth.json" and send it; the
// second grant would then burn the family.
TEST_F(RefreshRotateAndPersistTest, two_processes_refreshing_one_family_spend_each_token_once) {
  start_endpoint(std::chrono::milliseconds(300));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
    ::_exit(outcome ? 0 : 1);
  }
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(endpoint_->sent_tokens(), (std::vector<std::string>{kTokenA, RotatingTokenEndpoint::rotated_token(1)}));
  EXPECT_EQ(parse_auth_credentials(auth_json_text())->refresh_token, RotatingTokenEndpoint::rotated_token(2));
}

TEST_F(RefreshRotateAndPersistTest, an_already_used_token_ends_the_session_and_is_never_sent_again) {
  start_endpoint();
  endpoint_->spend(kTokenA);
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, auth_refusal_error(sign_in_.health));
  EXPECT_EQ(refresh_outcome_label(sign_in_.health, outcome), "session_expired");
  EXPECT_TRUE(session_marked_dead(sign_in_.session_dead));
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, token_fp(kTokenA)));
  EXPECT_EQ(read_revoked_tombstone_fp(), token_fp(kTokenA));
  // The refused family's file is removed, never overwritten with another token.
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
  EXPECT_EQ(tunnel::load_auth_token(), std::nullopt);

  forget_last_refresh_outcome(sign_in_.refresh_outcome);
  write_sign_in(kTokenA);
  EXPECT_FALSE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  EXPECT_EQ(endpoint_->grants(), 1);
}

// A new sign-in revives a session declared expired: its own token is granted at once.
TEST_F(RefreshRotateAndPersistTest, a_new_sign_in_after_the_session_ended_refreshes_again) {
  start_endpoint();
  endpoint_->spend(kTokenA);
  ASSERT_FALSE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  ASSERT_TRUE(session_marked_dead(sign_in_.session_dead));
  ASSERT_TRUE(write_auth_json_inner(sign_in_, signed_in(kTokenB), /*from_seed=*/true));
  EXPECT_FALSE(session_marked_dead(sign_in_.session_dead));
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenB));
  EXPECT_TRUE(outcome) << outcome.error().message;
}

// The other program rotated the token while this grant was on its way: one more grant with the
// token now on disk, never a refusal of the family.
TEST_F(RefreshRotateAndPersistTest, an_already_used_token_rotated_on_disk_meanwhile_is_retried_once_with_the_new_one) {
  int answered = 0;
  TinyHttpServer server([&](const std::string&) {
    if (answered++ == 0) {
      write_sign_in(kTokenB);
      return json_answer(400, "Bad Request", nlohmann::json::parse(kAlreadyUsed));
    }
    return json_answer(200, "OK",
                       {{"access_token", auth_test::access_jwt("access-b")}, {"refresh_token", "refresh-token-after-retry-01"}});
  });
  const log_test::ScopedEnv origin("CORVANE_AUTH_ORIGIN", server.base());
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->access_token, auth_test::access_jwt("access-b"));
  EXPECT_EQ(server.requests(), 2);
  EXPECT_NE(server.last_request().find(kTokenB), std::string::npos);
  EXPECT_EQ(parse_auth_credentials(auth_json_text())->refresh_token, "refresh-token-after-retry-01");
  EXPECT_FALSE(session_marked_dead(sign_in_.session_dead));
}

// A new sign-in right after a failed refresh must get a grant of its own, not the old family's
// cached refusal.
TEST_F(RefreshRotateAndPersistTest, a_sign_in_after_a_failure_is_not_answered_from_the_cached_failure) {
  start_endpoint();
  endpoint_->set_rotation(RotatingTokenEndpoint::Rotation::corrupt);
  ASSERT_FALSE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  EXPECT_FALSE(refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenA)));
  EXPECT_EQ(endpoint_->grants(), 1);

  endpoint_->set_rotation(RotatingTokenEndpoint::Rotation::rotate);
  write_sign_in(kTokenB);
  const auto outcome = refresh_rotate_and_persist(sign_in_, "fleet_diagnostics", signed_in(kTokenB));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(endpoint_->sent_tokens(), (std::vector<std::string>{kTokenA, kTokenB}));
}

// A 401 says the backend refused the access token the last refresh handed out: the forced
// refresh that follows within the reuse window must grant anew, not hand that token back.
TEST_F(RefreshRotateAndPersistTest, a_refresh_forced_by_a_401_is_never_answered_with_the_refused_token) {
  start_endpoint();
  const auto first = refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA));
  ASSERT_TRUE(first) << first.error().message;
  const auto forced = refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA), first->access_token);
  ASSERT_TRUE(forced) << forced.error().message;
  EXPECT_EQ(endpoint_->grants(), 2);
  EXPECT_NE(forced->access_token, first->access_token);
  EXPECT_EQ(parse_auth_credentials(auth_json_text())->refresh_token, RotatingTokenEndpoint::rotated_token(2));
  // A refusal of some older token says nothing against the fresh outcome: it is reused.
  const auto later = refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA), first->access_token);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->access_token, forced->access_token);
  EXPECT_EQ(endpoint_->grants(), 2);
}

// A process killed between the endpoint's answer and the rewrite of "auth.json" restarts with
// the token the endpoint has just spent. Only a grant of that very token left unanswered tells
// the lost answer from a stolen token; anything else is still a revoked family.
TEST_F(RefreshRotateAndPersistTest, an_already_used_token_is_an_interrupted_sign_in_only_after_its_own_unanswered_grant) {
  struct Case {
    const char* name;
    std::optional<std::string> unanswered;  // the marker left before this refresh
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"no grant left unanswered", std::nullopt, false},
      {"an unanswered grant of another token", token_fp(kTokenB), false},
      {"an unanswered grant of this token", token_fp(kTokenA), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto incidents = std::make_shared<incident_reports::IncidentOutbox>();
    AuthProcessState sign_in{no_auth_health_listener(), incidents};
    const auto page = std::make_shared<events::RecordingEventSink>();
    register_auth_health_gui_handle(sign_in.health, page);
    clear_persisted_refused_markers();
    write_sign_in(kTokenA);
    start_endpoint();
    endpoint_->spend(kTokenA);
    if (c.unanswered) note_grant_sent(*c.unanswered);
    const auto beacons = discovery_test::watch_diagnostic_log();

    const auto outcome = refresh_rotate_and_persist(sign_in, "token_refresh_loop", signed_in(kTokenA));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "auth_reauth_required");
    EXPECT_TRUE(session_marked_dead(sign_in.session_dead));
    EXPECT_TRUE(is_refresh_fp_dead(sign_in.dead_refresh, token_fp(kTokenA))) << "a spent token is never sent again";
    EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
    EXPECT_EQ(unanswered_grant_fp(), std::nullopt) << "the refusal saw the grant through";
    const auto health = auth_health::snapshot(sign_in.health.health).to_event_json();
    EXPECT_EQ(health["reason"], c.interrupted ? "sign_in_interrupted" : "family_revoked");
    EXPECT_EQ(read_revoked_tombstone_fp().has_value(), !c.interrupted);
    EXPECT_EQ(beacons.lines_with("\"auth_sign_in_interrupted\"").size(), c.interrupted ? 1u : 0u);
    EXPECT_EQ(beacons.lines_with("\"auth_json_invalidated\"").size(), c.interrupted ? 0u : 1u);
    // The backend hears of a lost answer as such, and the page is told its sign-in was
    // interrupted; a revoked family reaches the page as its health alone.
    const char* trigger = c.interrupted ? "sign_in_interrupted" : "auth_family_revoked";
    std::stop_source waits_for_nothing;
    waits_for_nothing.request_stop();
    const auto incident = incidents->take(waits_for_nothing.get_token());
    ASSERT_TRUE(incident) << "no incident reported";
    EXPECT_EQ(incident->trigger, trigger);
    EXPECT_EQ(incident->device_id, std::nullopt);
    std::vector<std::string> told;
    for (const auto& event : page->events()) {
      if (event.name == "session_expired") told.push_back(event.payload_json);
    }
    const std::vector<std::string> expected_told =
        c.interrupted ? std::vector<std::string>{R"({"reason":"sign_in_interrupted","remote_access_affected":true,)"
                                                 R"("trigger":"sign_in_interrupted","user_message":)"
                                                 R"("Sign-in interrupted — sign in again to restore remote access"})"}
                      : std::vector<std::string>{};
    EXPECT_EQ(told, expected_told);
  }
}

// The marker stands from before the request until the answer is dealt with: a grant that got no
// answer leaves it, so that the "already used" of its retry is judged a lost answer.
TEST_F(RefreshRotateAndPersistTest, a_grant_without_an_answer_leaves_its_marker_and_its_retry_ends_as_interrupted) {
  std::string gone_origin;
  {
    const TinyHttpServer gone([](const std::string&) { return std::optional<std::string>(); });
    gone_origin = gone.base();
  }
  {
    const log_test::ScopedEnv origin("CORVANE_AUTH_ORIGIN", gone_origin);
    const auto refused = refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA));
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().message.find("refresh request failed"), std::string::npos) << refused.error().message;
  }
  EXPECT_EQ(unanswered_grant_fp(), token_fp(kTokenA));
  forget_last_refresh_outcome(sign_in_.refresh_outcome);

  start_endpoint();
  endpoint_->spend(kTokenA);
  EXPECT_FALSE(refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA)));
  EXPECT_EQ(auth_health::snapshot(sign_in_.health.health).to_event_json()["reason"], "sign_in_interrupted");
  EXPECT_EQ(read_revoked_tombstone_fp(), std::nullopt);
}

TEST_F(RefreshRotateAndPersistTest, a_persisted_rotation_clears_the_marker_of_its_grant) {
  start_endpoint();
  ASSERT_TRUE(refresh_rotate_and_persist(sign_in_, "token_refresh_loop", signed_in(kTokenA)));
  EXPECT_EQ(unanswered_grant_fp(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(unanswered_grant_path()));
}

TEST(RefreshOutcomeReuse, an_outcome_serves_only_its_own_token_family_within_thirty_seconds) {
  const time::SteadyTime recorded_at{std::chrono::hours(1)};
  const std::string a = token_fp(kTokenA), rotated = token_fp(kTokenB), other = token_fp("refresh-token-signed-in-anew");
  const RecordedRefreshOutcome success{recorded_at, a, RefreshOutcome{"access", kTokenB, true}};
  const RecordedRefreshOutcome failure{recorded_at, a, fail("session_expired")};
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const RecordedRefreshOutcome& recorded;
    std::string disk_fp;
    milliseconds age;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"success, disk holds the rotated token", success, rotated, milliseconds(5'000), true},
      {"success, disk still holds the start token", success, a, milliseconds(5'000), true},
      {"success, a new sign-in on disk", success, other, milliseconds(5'000), false},
      {"failure, same token on disk", failure, a, milliseconds(5'000), true},
      {"failure, a new sign-in on disk", failure, other, milliseconds(5'000), false},
      {"just under thirty seconds", success, rotated, milliseconds(29'999), true},
      {"thirty seconds", success, rotated, milliseconds(30'000), false},
      {"thirty-one seconds", failure, a, milliseconds(31'000), false},
      {"recorded in the future", success, rotated, milliseconds(-1'000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_refresh_outcome_reusable(c.recorded, c.disk_fp, recorded_at + c.age), c.reusable) << c.name;
  }
  EXPECT_FALSE(is_refresh_outcome_reusable(success, rotated, recorded_at + milliseconds(5'000), std::string("access")))
      << "the access token a 401 refused is not handed out again";
  EXPECT_TRUE(is_refresh_outcome_reusable(success, rotated, recorded_at + milliseconds(5'000), std::string("older")));
  EXPECT_TRUE(is_refresh_outcome_reusable(failure, a, recorded_at + milliseconds(5'000), std::string("access")));
}

}  // namespace
}  // namespace corvane::auth
