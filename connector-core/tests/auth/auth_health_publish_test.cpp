#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_health_publish.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/token_fp.hpp"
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

// The process's health starts and ends healthy; the page's events and the service's forwards
// are recorded.
class AuthHealthPublishTest : public auth_test::AuthDataDirTest {
 protected:
  void SetUp() override {
    auth_test::AuthDataDirTest::SetUp();
    (void)auth_health::observe_recovery_success();
    register_auth_health_gui_handle(page_);
    install_auth_health_forward({[this](std::string_view event, const nlohmann::json& payload) {
      forwarded_.push_back({std::string(event), payload.dump()});
    }});
  }
  void TearDown() override {
    (void)auth_health::observe_recovery_success();
    register_auth_health_gui_handle(nullptr);
    install_auth_health_forward({});
    daemon::remove_lockfile();
    auth_test::AuthDataDirTest::TearDown();
  }

  std::vector<std::string> page_payloads(const events::RecordingEventSink& sink) const {
    std::vector<std::string> payloads;
    for (const auto& event : sink.events()) {
      EXPECT_EQ(event.name, "auth:health");
      payloads.push_back(event.payload_json);
    }
    return payloads;
  }
  std::vector<std::string> page_payloads() const { return page_payloads(*page_); }

  std::shared_ptr<events::RecordingEventSink> page_ = std::make_shared<events::RecordingEventSink>();
  std::vector<ForwardedEvent> forwarded_;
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
    register_auth_health_gui_handle(page_);
    publish_auth_health_if_changed(c.snapshot);
    EXPECT_EQ(page_payloads(), c.payloads);
  }
  EXPECT_TRUE(forwarded_.empty()) << "the application forwards nothing to a service";
}

TEST_F(AuthHealthPublishTest, the_service_forwards_to_its_subscribers_only_when_its_lock_names_it) {
  const AuthHealthSnapshot snapshot{AuthHealthStatus::reauth_required, 42, "family_revoked"};
  publish_auth_health_if_changed(snapshot);
  EXPECT_TRUE(forwarded_.empty());

  ASSERT_TRUE(daemon::write_lockfile());
  register_auth_health_gui_handle(nullptr);
  publish_auth_health_if_changed(snapshot);
  publish_auth_health_if_changed(AuthHealthSnapshot{AuthHealthStatus::degraded, {}, {}});
  ASSERT_EQ(forwarded_.size(), 1u);
  EXPECT_EQ(forwarded_[0].event, "auth:health");
  EXPECT_EQ(forwarded_[0].payload_json, kReauthJson);
}

TEST_F(AuthHealthPublishTest, burns_and_revocation_reach_refusals_the_page_and_its_reloads_until_a_sign_in) {
  events::RecordingEventSink reloaded_page;
  // An "already used" refusal degrades quietly.
  mark_refresh_fp_dead(sign_in_.dead_refresh, token_fp(auth_test::kTokenA));
  EXPECT_EQ(auth_health::snapshot().status, AuthHealthStatus::degraded);
  EXPECT_EQ(auth_refusal_error(), "session_expired");
  reemit_auth_health_on_page_load(reloaded_page);
  EXPECT_TRUE(page_payloads().empty());
  EXPECT_TRUE(reloaded_page.events().empty()) << "a degraded status is not re-sent on page loads";

  publish_auth_health_if_changed(auth_health::observe_burn(true));
  EXPECT_TRUE(auth_health::is_reauth_required());
  EXPECT_EQ(auth_refusal_error(), "auth_reauth_required");
  const std::string reauth = auth_health::snapshot().to_event_json().dump();
  EXPECT_EQ(nlohmann::json::parse(reauth)["reason"], "family_revoked");
  EXPECT_EQ(page_payloads(), std::vector<std::string>{reauth});
  reemit_auth_health_on_page_load(reloaded_page);
  reemit_auth_health_on_page_load(reloaded_page);
  EXPECT_EQ(page_payloads(reloaded_page), (std::vector<std::string>{reauth, reauth}));

  const std::uint64_t count = auth_health::fleet_reauth_required_count();
  record_auth_recovery_success();
  record_auth_recovery_success();
  EXPECT_EQ(page_payloads(), (std::vector<std::string>{reauth, R"({"status":"healthy"})"}));
  EXPECT_EQ(auth_refusal_error(), "session_expired");
  EXPECT_EQ(auth_health::fleet_reauth_required_count(), count) << "a recovery never lowers the count";
  reemit_auth_health_on_page_load(reloaded_page);
  EXPECT_EQ(reloaded_page.events().size(), 2u);
}

TEST(RemoteAccessRevokedPayloadTest, carries_the_reason_and_the_fixed_texts) {
  EXPECT_EQ(remote_access_revoked_payload("auth_json_replay_blocked").dump(),
            R"({"reason":"auth_json_replay_blocked","remote_access_affected":true,)"
            R"("trigger":"auth_family_revoked","user_message":"Sign in again to restore remote access"})");
}

}  // namespace
}  // namespace corvane::auth
