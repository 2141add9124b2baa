#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/auth_seed_complete.hpp"
#include "auth/auth_seed_nonce.hpp"
#include "auth/auth_test_support.hpp"
#include "ipc/events.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::auth {
namespace {

using std::chrono::seconds;

// Every test starts with a program memory of its own, on a clock of its own.
class AuthSeedNonceTest : public auth_test::AuthDataDirTest {
 protected:
  std::string error_of(const Status& status) const { return status ? std::string("ok") : status.error().message; }
  std::string issue() { return issue_auth_seed_nonce(*memory_, clock_); }
  std::string peek(std::string_view nonce) { return error_of(peek_auth_seed_nonce(*memory_, nonce, clock_)); }
  std::string consume(std::string_view nonce) { return error_of(consume_auth_seed_nonce(*memory_, nonce, clock_)); }
  // What a restart of the application after `after` leaves: a new program's memory and the file.
  void restart_after(seconds after) {
    memory_ = std::make_unique<PendingSeedNonce>();
    clock_.advance(after);
  }

  std::unique_ptr<PendingSeedNonce> memory_ = std::make_unique<PendingSeedNonce>();
  time::VirtualClock clock_;
};

TEST_F(AuthSeedNonceTest, a_nonce_passes_only_while_pending_exact_and_unexpired) {
  EXPECT_EQ(peek("anything"), kNoActiveSeedFlowError);
  EXPECT_EQ(consume("anything"), kNoActiveSeedFlowError);

  const std::string first = issue();
  EXPECT_EQ(first.size(), 36u);
  const std::string nonce = issue();
  ASSERT_NE(first, nonce);

  struct Case {
    std::string given;
    std::string expected;
  };
  std::string upper = nonce;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {first, std::string(kInvalidSeedNonceError)},         // replaced by the second issue
      {"", std::string(kInvalidSeedNonceError)},
      {nonce + " ", std::string(kInvalidSeedNonceError)},   // no trimming
      {upper, std::string(kInvalidSeedNonceError)},         // case-sensitive
      {nonce, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(peek(c.given), c.expected) << c.given;
  for (const Case& c : cases) {
    if (c.expected == "ok") continue;
    EXPECT_EQ(consume(c.given), c.expected) << c.given;
  }
  // Neither peeks nor failed consumes used it up.
  EXPECT_EQ(peek(nonce), "ok");
}

TEST_F(AuthSeedNonceTest, a_nonce_lives_exactly_600_seconds_and_an_expired_one_stays_pending) {
  const std::string nonce = issue();
  clock_.advance(seconds(600));
  EXPECT_EQ(peek(nonce), "ok");
  clock_.advance(seconds(1));
  EXPECT_EQ(peek(nonce), kExpiredSeedNonceError);
  EXPECT_EQ(consume(nonce), kExpiredSeedNonceError);
  EXPECT_EQ(peek(nonce), kExpiredSeedNonceError);
  EXPECT_TRUE(std::filesystem::exists(auth_seed_pending_path()));
}

TEST_F(AuthSeedNonceTest, a_consumed_nonce_is_gone_with_its_file) {
  const std::string nonce = issue();
  const auto record = nlohmann::json::parse(log_test::read_text(auth_seed_pending_path()));
  EXPECT_EQ(record.dump(), nlohmann::json({{"issued_at_unix", 1'700'000'000u}, {"nonce", nonce}}).dump());
  EXPECT_EQ(log_test::read_text(auth_seed_pending_path()).rfind("{\"nonce\":", 0), 0u);

  EXPECT_EQ(consume(nonce), "ok");
  EXPECT_EQ(consume(nonce), kNoActiveSeedFlowError);
  EXPECT_FALSE(std::filesystem::exists(auth_seed_pending_path()));
}

TEST_F(AuthSeedNonceTest, a_restart_restores_a_young_nonce_with_its_original_expiry_and_drops_an_old_one) {
  const std::string nonce = issue();
  restart_after(seconds(300));
  const auto lines = discovery_test::watch_text_log();
  EXPECT_EQ(peek(nonce), "ok");
  EXPECT_EQ(lines.lines_with("[Auth:lifecycle] restored auth seed nonce from disk").size(), 1u);
  clock_.advance(seconds(300));
  EXPECT_EQ(peek(nonce), "ok");
  clock_.advance(seconds(1));
  EXPECT_EQ(peek(nonce), kExpiredSeedNonceError);

  const std::string later = issue();
  restart_after(seconds(660));
  EXPECT_EQ(peek(later), kNoActiveSeedFlowError);
  EXPECT_FALSE(std::filesystem::exists(auth_seed_pending_path()));
}

TEST_F(AuthSeedNonceTest, odd_pending_files_are_restored_as_new_or_ignored_and_kept) {
  const std::string future = R"({"nonce":"n-1","issued_at_unix":1800000000})";
  log_test::write_text(auth_seed_pending_path(), future);
  EXPECT_EQ(peek("n-1"), "ok");
  clock_.advance(seconds(601));
  EXPECT_EQ(peek("n-1"), kExpiredSeedNonceError);

  for (const std::string& corrupt : {std::string("{not json"), std::string(R"({"nonce":"n-2"})"),
                                    std::string(R"({"nonce":"n-2","issued_at_unix":-5})"),
                                    std::string(R"({"nonce":7,"issued_at_unix":1700000000})")}) {
    forget_auth_seed_nonce_in_memory(*memory_);
    log_test::write_text(auth_seed_pending_path(), corrupt);
    EXPECT_EQ(peek("n-2"), kNoActiveSeedFlowError) << corrupt;
    EXPECT_EQ(log_test::read_text(auth_seed_pending_path()), corrupt);
  }
}

TEST_F(AuthSeedNonceTest, seed_complete_is_reemitted_on_every_page_load_after_the_first_completion_only) {
  events::RecordingEventSink page;
  SeedCompleteLatch latch;
  reemit_auth_seed_complete_on_page_load(latch, page);
  EXPECT_TRUE(page.events().empty());

  emit_auth_seed_complete(latch, sign_in_.health, page);
  reemit_auth_seed_complete_on_page_load(latch, page);
  reemit_auth_seed_complete_on_page_load(latch, page);
  ASSERT_EQ(page.events().size(), 3u);
  EXPECT_EQ(page.events()[0].name, "auth:seed_complete");
  EXPECT_EQ(page.events()[0].payload_json, R"({"ok":true})");
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(page.events()[i].payload_json, R"({"ok":true,"reemit":true})");

  events::RecordingEventSink other_run;
  SeedCompleteLatch fresh;
  reemit_auth_seed_complete_on_page_load(fresh, other_run);
  EXPECT_TRUE(other_run.events().empty()) << "a completion belongs to the program that made it";
}

TEST_F(AuthSeedNonceTest, a_dead_fingerprint_is_reported_once_until_a_live_one_is_persisted) {
  const auto beacons = discovery_test::watch_diagnostic_log();
  emit_auth_seed_denied_once(sign_in_.seed_denied, "0badf00d", true);
  emit_auth_seed_denied_once(sign_in_.seed_denied, "0badf00d", false);
  const auto first = beacons.lines_with("auth_seed_denied");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find(R"("source":"seed_credentials")"), std::string::npos) << first[0];
  EXPECT_NE(first[0].find(R"("reason":"dead_this_boot")"), std::string::npos) << first[0];

  forget_auth_seed_denied_fps(sign_in_.seed_denied);
  emit_auth_seed_denied_once(sign_in_.seed_denied, "0badf00d", false);
  const auto again = beacons.lines_with("auth_seed_denied");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].find(R"("source":"daemon_rotation")"), std::string::npos) << again[1];

  // Another program's state has reported nothing yet.
  AuthProcessState other_program{no_auth_health_listener()};
  emit_auth_seed_denied_once(other_program.seed_denied, "0badf00d", true);
  EXPECT_EQ(beacons.lines_with("auth_seed_denied").size(), 3u);
}

}  // namespace
}  // namespace corvane::auth
