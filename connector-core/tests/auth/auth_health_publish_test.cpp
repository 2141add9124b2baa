#include <stop_token>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_process_state.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "diagnostics/incident_outbox.hpp"
#include "ipc/events.hpp"
#include "service_control/daemon.hpp"

namespace corvane::auth {
namespace {

using auth_health::AuthHealthSnapshot;
using auth_health::AuthHealthStatus;

struct ForwardedEvent {
  std::string event;
  std::string payload_json;
};

class RecordingHealthListener final : public AuthHealthListener {
 public:
  void forward_to_service_subscribers(std::string_view event, const nlohmann::json& payload) override {
    forwarded.push_back({std::string(event), payload.dump()});
  }
  std::vector<ForwardedEvent> forwarded;
};

// A program of its own, healthy at the start, whose page's events and service forwards are
// recorded.
class AuthHealthPublishTest : public auth_test::AuthDataDirTest {
 protected:
  void SetUp() override {
    auth_test::AuthDataDirTest::SetUp();
    register_auth_health_gui_handle(health(), page_);
  }
  void TearDown() override {
    daemon::remove_lockfile();
    auth_test::AuthDataDirTest::TearDown();
  }

  AuthHealthPublisher& health() { return program_.health; }
  const std::vector<ForwardedEvent>& forwarded() const { return listener_->forwarded; }

  std::vector<std::string> page_payloads(const events::RecordingEventSink& sink) const {
    std::vector<std::string> payloads;
    for (const auto& event : sink.events()) {
      EXPECT_EQ(event.name, "auth:health");
      payloads.push_back(event.payload_json);
    }
    return payloads;
  }
  std::vector<std::string> page_payloads() const { return page_payloads(*page_); }

  std::shared_ptr<RecordingHealthListener> listener_ = std::make_shared<RecordingHealthListener>();
  const std::shared_ptr<incident_reports::IncidentOutbox> incidents_ =
      std::make_shared<incident_reports::IncidentOutbox>();
  AuthProcessState program_{listener_, incidents_};
  std::shared_ptr<events::RecordingEventSink> page_ = std::make_shared<events::RecordingEventSink>();
};

constexpr const char* kReauthJson = R"({"reason":"family_revoked","since_unix":42,"status":"reauth_required"})";

TEST_F(AuthHealthPublishTest, only_healthy_and_reauth_snapshots_reach_the_page) {
  struct Case {
    std::optional<AuthHealthSnapshot> snapshot;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {AuthHealthSnapshot{AuthHealthStatus::degraded, {}, {}}, {}},
      {AuthHealthSnapshot{}, {R"({"status":"healthy"})"}},
      {AuthHealthSnapshot{AuthHealthStatus::reauth_required, 42, "family_revoked"}, {kReauthJson}},
  };
  for (const Case& c : cases) {
    page_ = std::make_shared<events::RecordingEventSink>();
    register_auth_health_gui_handle(health(), page_);
    publish_auth_health_if_changed(health(), c.snapshot);
    EXPECT_EQ(page_payloads(), c.payloads);
  }
  EXPECT_TRUE(forwarded().empty()) << "the application forwards nothing to a service";
}

TEST_F(AuthHealthPublishTest, the_service_forwards_to_its_subscribers_only_when_its_lock_names_it) {
  const AuthHealthSnapshot snapshot{AuthHealthStatus::reauth_required, 42, "family_revoked"};
  publish_auth_health_if_changed(health(), snapshot);
  EXPECT_TRUE(forwarded().empty());

  ASSERT_TRUE(daemon::write_lockfile());
  register_auth_health_gui_handle(health(), nullptr);
  publish_auth_health_if_changed(health(), snapshot);
  publish_auth_health_if_changed(health(), AuthHealthSnapshot{AuthHealthStatus::degraded, {}, {}});
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded()[0].event, "auth:health");
  EXPECT_EQ(forwarded()[0].payload_json, kReauthJson);
}

TEST_F(AuthHealthPublishTest, burns_and_revocation_reach_refusals_the_page_and_its_reloads_until_a_sign_in) {
  events::RecordingEventSink reloaded_page;
  // An "already used" refusal degrades quietly.
  mark_refresh_fp_dead(program_.dead_refresh, health(), token_fp(auth_test::kTokenA));
  EXPECT_EQ(auth_health::snapshot(health().health).status, AuthHealthStatus::degraded);
  EXPECT_EQ(auth_refusal_error(health()), "session_expired");
  reemit_auth_health_on_page_load(health(), reloaded_page);
  EXPECT_TRUE(page_payloads().empty());
  EXPECT_TRUE(reloaded_page.events().empty()) << "a degraded status is not re-sent on page loads";

  publish_auth_health_if_changed(health(), auth_health::observe_burn(health().health, true));
  EXPECT_TRUE(auth_health::is_reauth_required(health().health));
  EXPECT_EQ(auth_refusal_error(health()), "auth_reauth_required");
  const std::string reauth = auth_health::snapshot(health().health).to_event_json().dump();
  EXPECT_EQ(nlohmann::json::parse(reauth)["reason"], "family_revoked");
  EXPECT_EQ(page_payloads(), std::vector<std::string>{reauth});
  reemit_auth_health_on_page_load(health(), reloaded_page);
  reemit_auth_health_on_page_load(health(), reloaded_page);
  EXPECT_EQ(page_payloads(reloaded_page), (std::vector<std::string>{reauth, reauth}));

  const std::uint64_t count = auth_health::fleet_reauth_required_count(health().health);
  record_auth_recovery_success(health());
  record_auth_recovery_success(health());
  EXPECT_EQ(page_payloads(), (std::vector<std::string>{reauth, R"({"status":"healthy"})"}));
  EXPECT_EQ(auth_refusal_error(health()), "session_expired");
  EXPECT_EQ(auth_health::fleet_reauth_required_count(health().health), count) << "a recovery never lowers the count";
  reemit_auth_health_on_page_load(health(), reloaded_page);
  EXPECT_EQ(reloaded_page.events().size(), 2u);
}

TEST_F(AuthHealthPublishTest, a_session_expired_in_the_service_reaches_its_listener_and_no_other_program) {
  ASSERT_TRUE(daemon::write_lockfile());
  mark_session_expired(program_.session_dead, health(), "auth_family_revoked");
  mark_session_expired(program_.session_dead, health(), "auth_family_revoked");
  std::stop_source nothing_more;
  nothing_more.request_stop();
  EXPECT_EQ(incidents_->take({}), (incident_reports::Incident{"auth_family_revoked", std::nullopt}))
      << "one incident, with no device";
  EXPECT_EQ(incidents_->take(nothing_more.get_token()), std::nullopt) << "declared once";
  ASSERT_EQ(forwarded().size(), 2u) << "declared once";
  EXPECT_EQ(forwarded()[0].event, "auth:health");
  EXPECT_EQ(nlohmann::json::parse(forwarded()[0].payload_json)["status"], "reauth_required");
  EXPECT_EQ(forwarded()[1].event, "session_expired");
  EXPECT_EQ(forwarded()[1].payload_json, remote_access_revoked_payload("auth_family_revoked").dump());

  AuthProcessState other_program{no_auth_health_listener()};
  EXPECT_FALSE(auth_health::is_reauth_required(other_program.health.health));
  EXPECT_EQ(auth_refusal_error(other_program.health), "session_expired");
}

// An interrupted sign-in is told to the page at once and to every page loaded while it lasts,
// also one loaded after it (the relay's refresh at start ends it before any page is there).
TEST_F(AuthHealthPublishTest, an_interrupted_sign_in_is_told_to_the_page_and_to_each_page_loaded_after_it) {
  const auto events_of = [](const events::RecordingEventSink& sink) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& event : sink.events()) seen.emplace_back(event.name, event.payload_json);
    return seen;
  };
  mark_session_interrupted(program_.session_dead, health());
  const std::string health_json = auth_health::snapshot(health().health).to_event_json().dump();
  EXPECT_EQ(nlohmann::json::parse(health_json)["reason"], "sign_in_interrupted");
  const std::vector<std::pair<std::string, std::string>> told = {
      {"auth:health", health_json},
      {"session_expired", R"({"reason":"sign_in_interrupted","remote_access_affected":true,)"
                          R"("trigger":"sign_in_interrupted","user_message":)"
                          R"("Sign-in interrupted — sign in again to restore remote access"})"}};
  EXPECT_EQ(events_of(*page_), told);
  events::RecordingEventSink loaded_after;
  reemit_auth_health_on_page_load(health(), loaded_after);
  EXPECT_EQ(events_of(loaded_after), told);

  record_auth_recovery_success(health());
  events::RecordingEventSink loaded_signed_in;
  reemit_auth_health_on_page_load(health(), loaded_signed_in);
  EXPECT_TRUE(loaded_signed_in.events().empty());
}

TEST(RemoteAccessRevokedPayloadTest, carries_the_reason_and_the_fixed_texts) {
  EXPECT_EQ(remote_access_revoked_payload("auth_json_replay_blocked").dump(),
            R"({"reason":"auth_json_replay_blocked","remote_access_affected":true,)"
            R"("trigger":"auth_family_revoked","user_message":"Sign in again to restore remote access"})");
}

}  // namespace
}  // namespace corvane::auth
