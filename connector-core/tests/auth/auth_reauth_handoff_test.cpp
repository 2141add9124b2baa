// Handing a new sign-in to the service: its reload of "auth.json" over the real files, and the
// application's request "auth_reload" to a socket standing in for the service.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/adopt_hold.hpp"
#include "auth/auth_json_read.hpp"
#include "auth/auth_reauth_handoff.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "common/runtime.hpp"
#include "state/auth_token.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::auth {
namespace {

using auth_test::kTokenA;
using auth_test::kTokenB;
using auth_reauth_handoff::apply_service_auth_reload_from_disk;
using log_test::write_text;

constexpr std::string_view kReloadMarkers[] = {"\"auth_seed_admitted_new_family\"", "\"auth_json_reloaded_from_disk\"",
                                               "\"auth_service_healed\""};

class ServiceReloadTest : public auth_test::AuthDataDirTest {
 protected:
  void SetUp() override {
    auth_test::AuthDataDirTest::SetUp();
    register_service_force_refresh(sign_in_.service_wake, [this] {
      ++wake_ups_;
      return true;
    });
  }
  void TearDown() override {
    revive_session(sign_in_.session_dead);
    clear_user_credentials_cleared_marker();
    auth_test::AuthDataDirTest::TearDown();
  }
  void sign_in_on_disk(const std::string& token) {
    write_text(data_ / "auth.json", *serialize_auth_credentials({token, "user-1", "a@example.com"}));
  }
  // The reload beacons in the order they were written.
  std::vector<std::string> reload_beacon_order() const {
    std::vector<std::string> order;
    for (const auto& line : beacons_.lines_with("")) {
      for (const auto marker : kReloadMarkers) {
        if (line.find(marker) != std::string::npos) order.emplace_back(marker.substr(1, marker.size() - 2));
      }
    }
    return order;
  }

  int wake_ups_ = 0;
  discovery_test::LogWatch beacons_ = discovery_test::watch_diagnostic_log();
};

TEST_F(ServiceReloadTest, a_token_dead_this_boot_is_never_taken_back) {
  sign_in_on_disk(kTokenA);
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, token_fp(kTokenA));
  mark_session_expired(sign_in_.session_dead, sign_in_.health, "test");
  apply_service_auth_reload_from_disk(sign_in_);

  EXPECT_TRUE(session_marked_dead(sign_in_.session_dead));
  EXPECT_TRUE(is_refresh_fp_dead(sign_in_.dead_refresh, token_fp(kTokenA)));
  EXPECT_EQ(wake_ups_, 0);
  const auto refused = beacons_.lines_with("\"auth_fingerprint_repeat_refused\"");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(refused[0])["data"],
            (nlohmann::json{{"event", "auth_fingerprint_repeat_refused"},
                            {"fp", token_fp(kTokenA)},
                            {"path", "apply_service_auth_reload_from_disk"}}));
  EXPECT_TRUE(reload_beacon_order().empty());
}

TEST_F(ServiceReloadTest, a_new_family_after_a_dead_session_is_admitted_and_every_dead_marker_goes) {
  sign_in_on_disk(kTokenA);
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, token_fp(kTokenA));
  mark_session_expired(sign_in_.session_dead, sign_in_.health, "test");
  sign_in_on_disk(kTokenB);
  apply_service_auth_reload_from_disk(sign_in_);

  EXPECT_FALSE(session_marked_dead(sign_in_.session_dead));
  EXPECT_TRUE(dead_refresh_fps_snapshot(sign_in_.dead_refresh).empty());
  EXPECT_FALSE(is_refresh_fp_dead(sign_in_.dead_refresh, token_fp(kTokenA))) << "the persisted refused markers are cleared too";
  EXPECT_EQ(wake_ups_, 1) << "the refresh loop refreshes the new family at once";
  EXPECT_EQ(reload_beacon_order(), (std::vector<std::string>{"auth_seed_admitted_new_family",
                                                             "auth_json_reloaded_from_disk", "auth_service_healed"}));
  const auto healed = beacons_.lines_with("\"auth_service_healed\"");
  EXPECT_EQ(nlohmann::json::parse(healed.at(0))["data"],
            (nlohmann::json{{"new_fp", token_fp(kTokenB)}, {"old_fp", token_fp(kTokenA)}, {"trigger", "service_auth_reload"}}));
}

TEST_F(ServiceReloadTest, an_unchanged_sign_in_still_clears_and_wakes_but_reports_no_change) {
  sign_in_on_disk(kTokenA);
  remember_service_memory_refresh_fp(sign_in_.service_memory_fp, token_fp(kTokenA));
  remember_service_memory_refresh_fp(sign_in_.service_memory_fp, "");
  EXPECT_EQ(service_memory_refresh_fp(sign_in_.service_memory_fp), token_fp(kTokenA))
      << "an empty text never replaces a known token";
  apply_service_auth_reload_from_disk(sign_in_);
  EXPECT_EQ(wake_ups_, 1);
  EXPECT_TRUE(reload_beacon_order().empty());

  // With nothing remembered the earlier token is "none": a change.
  *sign_in_.service_memory_fp.fp.lock() = std::nullopt;
  apply_service_auth_reload_from_disk(sign_in_);
  const auto healed = beacons_.lines_with("\"auth_service_healed\"");
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(healed[0])["data"]["old_fp"], "none");
}

TEST_F(ServiceReloadTest, after_a_sign_out_a_restored_file_is_quarantined_and_nothing_is_adopted) {
  const auto lines = discovery_test::watch_text_log();
  sign_in_on_disk(kTokenA);
  ASSERT_TRUE(clear_credentials_from_disk(sign_in_, "gui"));
  sign_in_on_disk(kTokenA);
  apply_service_auth_reload_from_disk(sign_in_);
  EXPECT_FALSE(std::filesystem::exists(data_ / "auth.json"));
  EXPECT_EQ(wake_ups_, 0);
  apply_service_auth_reload_from_disk(sign_in_);
  EXPECT_EQ(lines.lines_with("[Auth:lifecycle] service auth reload blocked \u2014 user cleared credentials").size(), 2u);
  EXPECT_TRUE(reload_beacon_order().empty());
}

TEST_F(ServiceReloadTest, a_persisted_dead_token_leaves_the_dead_markers_alone) {
  mark_refresh_fp_dead(sign_in_.dead_refresh, sign_in_.health, token_fp(kTokenB));
  mark_session_expired(sign_in_.session_dead, sign_in_.health, "test");
  note_gui_auth_persisted(sign_in_, token_fp(kTokenB), token_fp(kTokenA));
  EXPECT_TRUE(session_marked_dead(sign_in_.session_dead));
  EXPECT_TRUE(dead_refresh_fps_snapshot(sign_in_.dead_refresh).contains(token_fp(kTokenB)));

  note_gui_auth_persisted(sign_in_, token_fp(kTokenA), token_fp(kTokenB));
  EXPECT_FALSE(session_marked_dead(sign_in_.session_dead));
  EXPECT_TRUE(dead_refresh_fps_snapshot(sign_in_.dead_refresh).empty());
}

TEST(HandoffAck, the_answer_of_a_write_the_service_owns) {
  EXPECT_EQ(write_auth_json_scalar_handoff_ack().dump(), R"({"ack":true,"handoff":"seed_credentials","written":false})");
}

// The application's side: a live service (here with a stale heartbeat) is told to reload.
class ServiceReloadRequestTest : public ServiceReloadTest {
 protected:
  void SetUp() override {
    ServiceReloadTest::SetUp();
    runtime_ = std::make_shared<runtime::Runtime>(runtime::Options{1, 1, "reload-test"});
    sign_in_.reload_runtime = runtime_;
  }
  void TearDown() override {
    runtime_->shutdown(std::chrono::seconds(3));
    ServiceReloadTest::TearDown();
  }
  std::shared_ptr<runtime::Runtime> runtime_;
};

TEST_F(ServiceReloadRequestTest, a_new_sign_in_reaches_a_live_service_and_an_unchanged_one_or_no_service_sends_nothing) {
  service_test::SocketPeer peer(R"({"ok":true})");
  // No live service: nothing is sent.
  maybe_heal_service_after_gui_persist(sign_in_, std::nullopt, token_fp(kTokenA));
  service_test::NamedSleeper service(root_ / "bin", "corvane-service");
  ASSERT_TRUE(service_test::wait_until([&] { return daemon::is_corvane_service_pid(service.pid()); }));
  write_text(data_ / "service.lock", std::to_string(service.pid()));
  maybe_heal_service_after_gui_persist(sign_in_, token_fp(kTokenA), token_fp(kTokenA));
  EXPECT_TRUE(beacons_.lines_with("\"auth_service_healed\"").empty());

  maybe_heal_service_after_gui_persist(sign_in_, std::nullopt, token_fp(kTokenA));
  ASSERT_TRUE(service_test::wait_until([&] { return !peer.request().empty(); }));
  EXPECT_EQ(peer.request(), "auth_reload\n");
  const auto healed = beacons_.lines_with("\"auth_service_healed\"");
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(healed[0])["data"],
            (nlohmann::json{{"heal_path", "write_auth_json"}, {"new_fp", token_fp(kTokenA)}, {"old_fp", "none"}}));
}

TEST_F(ServiceReloadRequestTest, the_page_s_token_tells_a_live_service_to_reload_whatever_its_heartbeat) {
  service_test::SocketPeer peer(R"({"ok":true})");
  service_test::NamedSleeper service(root_ / "bin", "corvane-service");
  ASSERT_TRUE(service_test::wait_until([&] { return daemon::is_corvane_service_pid(service.pid()); }));
  write_text(data_ / "service.lock", std::to_string(service.pid()));
  write_text(data_ / "auth.service_refresh_heartbeat", "123");
  auth_session_adopt::adopt_sign_in_or_refresh_access_token(sign_in_, "page-access-token");
  EXPECT_EQ(tunnel::load_auth_token(), "page-access-token");
  ASSERT_TRUE(service_test::wait_until([&] { return !peer.request().empty(); }));
  EXPECT_EQ(peer.request(), "auth_reload\n");
}

// A reload request waits the service's reply limit, 2 s unless the program sets another, and
// then gives up; here one well beyond the socket client's own default,
// and a hang-up measured from the peer's side of the connection.
TEST_F(ServiceReloadRequestTest, a_reload_request_waits_out_its_reply_limit_for_a_silent_service) {
  EXPECT_EQ(ServiceReplyLimits{}.auth_reload, std::chrono::seconds(2));
  sign_in_.service_reply_limits.auth_reload = std::chrono::milliseconds(2'800);
  service_test::SilentPeer peer;
  schedule_service_auth_reload(sign_in_);
  ASSERT_TRUE(service_test::wait_until([&] { return peer.waited().has_value(); }));
  EXPECT_GE(*peer.waited(), std::chrono::milliseconds(2'500));
  EXPECT_LT(*peer.waited(), std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvane::auth
