// The access-token getter's ladder, each rung standing on fakes: which rung answers, what it
// answers, and which of the others it never touches (above all: no refresh here while the
// service owns refresh).

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_health.hpp"
#include "auth/auth_health_publish.hpp"
#include "auth/auth_credentials.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/ensure_fresh_token.hpp"
#include "auth/refresh_rotate_and_persist.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "ipc/ipc_client.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::auth {
namespace {

using auth_test::kTokenA;
using nlohmann::json;

struct Rungs {
  bool session_dead = false;
  bool live_token = false;
  bool credentials_readable = true;
  bool service_owns_refresh = false;
  std::optional<std::string> service_error = std::nullopt;  // the socket query's failure
  json service_reply = json::object();
  std::optional<std::string> token_copy = std::nullopt;
  bool fp_dead = false;
  std::optional<std::string> refresh_error = std::nullopt;
};

struct Expected {
  std::optional<std::string> access_token;  // none: an error
  std::string refresh_token_or_error;
  bool rotated = false;
  std::vector<std::string> calls;
};

class TokenLadderTest : public auth_test::AuthDataDirTest {
 protected:
  void TearDown() override {
    revive_session(sign_in_.session_dead);
    auth_test::AuthDataDirTest::TearDown();
  }

  TokenLadder fakes(const Rungs& rungs) {
    TokenLadder ladder;
    ladder.session_dead = [&rungs] { return rungs.session_dead; };
    ladder.refresh_fp_dead = [&rungs](std::string_view) { return rungs.fp_dead; };
    ladder.must_defer_to_service = [&rungs] { return rungs.service_owns_refresh; };
    ladder.query_service = [this, &rungs](std::string_view command) -> Result<json> {
      calls_.push_back("ask " + std::string(command));
      if (rungs.service_error) return fail(*rungs.service_error);
      return rungs.service_reply;
    };
    ladder.read_credentials = [&rungs]() -> Result<AuthCredentials> {
      if (!rungs.credentials_readable) return fail("read auth.json: gone");
      return AuthCredentials{kTokenA, "user-1", "a@example.com"};
    };
    ladder.load_token_copy = [&rungs] { return rungs.token_copy; };
    ladder.save_token_copy = [this](std::string_view token) { calls_.push_back("save " + std::string(token)); };
    ladder.wait_for_refresh_complete = [] {};
    ladder.refresh = [this, &rungs](const AuthCredentials& sent) -> Result<RefreshOutcome> {
      calls_.push_back("refresh " + sent.refresh_token);
      if (rungs.refresh_error) return fail(*rungs.refresh_error);
      return RefreshOutcome{"access-refreshed", "refresh-rotated-bbbbbbbbbb", true};
    };
    ladder.beacon_service_disk_read = [this](std::string_view refresh_fp) {
      emit_refresh_beacon(sign_in_, "ensure_fresh_read_service_disk", 0, "read_only", refresh_fp,
                          std::nullopt, false, 0);
    };
    ladder.hold_live_access = [this](std::string_view token) {
      auth_session_adopt::adopt_hold::note_presentable_live_access(sign_in_.adoption, token);
    };
    ladder.refusal_error = [this] { return auth_refusal_error(sign_in_.health); };
    return ladder;
  }

  std::vector<std::string> calls_;
};

TEST_F(TokenLadderTest, each_rung_answers_in_turn_and_leaves_the_others_alone) {
  struct Case {
    const char* name;
    Rungs rungs;
    Expected expected;
  };
  const std::string ask = "ask ensure_fresh_token";
  // The refusal names what the health asks for ("auth_reauth_required" or "session_expired").
  const std::string refusal = auth_refusal_error(sign_in_.health);
  const Case cases[] = {
      {"session over", {.session_dead = true, .live_token = true}, {std::nullopt, refusal, false, {}}},
      {"memory", {.live_token = true, .service_owns_refresh = true}, {"access-live", kTokenA, false, {}}},
      {"memory, auth.json unreadable", {.live_token = true, .credentials_readable = false}, {"access-live", "", false, {}}},
      {"service answers",
       {.service_owns_refresh = true, .service_reply = {{"access_token", "access-svc"}, {"rotated", true}}},
       {"access-svc", "", true, {ask, "save access-svc"}}},
      {"service says rotated only for true",
       {.service_owns_refresh = true,
        .service_reply = {{"access_token", "access-svc"}, {"refresh_token", "r"}, {"rotated", "yes"}}},
       {"access-svc", "r", false, {ask, "save access-svc"}}},
      {"service refuses",
       {.service_owns_refresh = true, .service_reply = {{"error", "session_expired"}}},
       {std::nullopt, "session_expired", false, {ask}}},
      {"service answers without a token",
       {.service_owns_refresh = true, .service_reply = {{"ok", true}}},
       {std::nullopt, "ensure_fresh_token: missing access_token", false, {ask}}},
      {"service channel down, copy on disk",
       {.service_owns_refresh = true, .service_error = "connect to daemon socket: refused", .token_copy = "access-copy"},
       {"access-copy", kTokenA, false, {ask}}},
      {"service channel down, no copy",
       {.service_owns_refresh = true, .service_error = "no response from daemon"},
       {std::nullopt, "service owns refresh \u2014 access token not ready", false, {ask}}},
      {"service fails otherwise",
       {.service_owns_refresh = true, .service_error = "parse daemon response: junk"},
       {std::nullopt, "parse daemon response: junk", false, {ask}}},
      {"refresh here", {}, {"access-refreshed", "refresh-rotated-bbbbbbbbbb", true, {"refresh " + kTokenA, "save access-refreshed"}}},
      {"refresh here fails", {.refresh_error = "refresh timed out after 8s"},
       {std::nullopt, "refresh timed out after 8s", false, {"refresh " + kTokenA}}},
      {"dead token is never sent", {.fp_dead = true}, {std::nullopt, refusal, false, {}}},
      {"auth.json unreadable", {.credentials_readable = false}, {std::nullopt, "read auth.json: gone", false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    LiveTokenStore live;
    if (c.rungs.live_token) live.store("access-live");
    const auto got = ensure_fresh_access_token(&live, fakes(c.rungs));
    EXPECT_EQ(calls_, c.expected.calls);
    if (!c.expected.access_token) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.expected.refresh_token_or_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->access_token, *c.expected.access_token);
    EXPECT_EQ(got->refresh_token, c.expected.refresh_token_or_error);
    EXPECT_EQ(got->rotated, c.expected.rotated);
  }
}

TEST_F(TokenLadderTest, a_local_refresh_becomes_the_live_token_and_an_expired_live_token_is_skipped) {
  time::VirtualClock clock;
  LiveTokenStore live(clock);
  live.store("access-old");
  clock.advance(std::chrono::seconds(3300));
  const Rungs rungs;
  const auto got = ensure_fresh_access_token(&live, fakes(rungs));
  ASSERT_TRUE(got);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front(), "refresh " + kTokenA);
  EXPECT_EQ(valid_live_access(live), "access-refreshed");
  // Served for 3300 s after it was stored, not a second longer.
  clock.advance(std::chrono::seconds(3299));
  EXPECT_EQ(valid_live_access(live), "access-refreshed");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(valid_live_access(live), std::nullopt);
}

// The service gets its token reply limit, 15 s unless the program sets another, before the
// ladder counts its channel as failed; here one well beyond the socket client's own default,
// and a hang-up measured from the peer's side of the connection.
TEST_F(TokenLadderTest, the_service_s_token_reply_is_awaited_for_the_reply_limit_and_no_longer) {
  EXPECT_EQ(ServiceReplyLimits{}.ensure_fresh_token, std::chrono::seconds(15));
  sign_in_.service_reply_limits.ensure_fresh_token = std::chrono::milliseconds(2'800);
  service_test::SilentPeer peer;
  const auto reply = real_token_ladder(sign_in_).query_service("ensure_fresh_token");
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(ipc::is_ipc_channel_error(reply.error().message)) << reply.error().message;
  ASSERT_TRUE(service_test::wait_until([&] { return peer.waited().has_value(); }));
  EXPECT_GE(*peer.waited(), std::chrono::milliseconds(2'500));
  EXPECT_LT(*peer.waited(), std::chrono::seconds(10));
}

// A refresh in flight that meets its own spent token marks it dead, then, a moment later, ends
// the session as an interrupted sign-in. A caller that meets the token or the ended session in
// between is refused with what that end leaves, never with the revoked family's
// "session_expired" of a token merely burnt.
TEST_F(TokenLadderTest, a_refusal_waits_for_the_refresh_in_flight_that_judges_the_token) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // what the refresh has done when the caller comes
    std::function<void()> judged;     // what it does before it lets go of the slot
  };
  const Case cases[] = {
      {"token marked dead",
       [this] { mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, token_fp(kTokenA)); },
       [this] { mark_session_interrupted(sign_in_.session_dead, sign_in_.health); }},
      {"session flagged, health not yet told",
       [this] { sign_in_.session_dead.dead.store(true); },
       [this] { (void)auth_health::observe_interrupted_sign_in(sign_in_.health.health); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_test::write_text(data_ / "auth.json", *serialize_auth_credentials({kTokenA, "user-1", "a@example.com"}));
    revive_session(sign_in_.session_dead);
    clear_dead_refresh_fps(sign_in_.dead_refresh);
    record_auth_recovery_success(sign_in_.health);
    const std::uint64_t judging = sign_in_.refresh_slot.acquire_blocking();
    c.meanwhile();
    ASSERT_EQ(auth_refusal_error(sign_in_.health), "session_expired");
    auto refused = std::async(std::launch::async, [this] { return ensure_fresh_access_token(nullptr, real_token_ladder(sign_in_)); });
    // Either the caller waits on the slot, or (the fault) it has answered already.
    while (sign_in_.refresh_slot.coalesce_count() == 0 &&
           refused.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    c.judged();
    sign_in_.refresh_slot.release_if_owner(judging);
    const auto got = refused.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "auth_reauth_required");
  }
}

}  // namespace
}  // namespace corvane::auth
