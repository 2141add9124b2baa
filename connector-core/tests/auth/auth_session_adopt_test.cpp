// Adopting access tokens: the expiry claim, the presentability rule, the copy on disk, the
// once-per-token publication and the hold over an expired copy.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "auth/adopt_hold.hpp"
#include "auth/adopt_once.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/auth_test_support.hpp"
#include "auth/token_fp.hpp"
#include "common/base64.hpp"
#include "common/time.hpp"
#include "state/auth_token.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane::auth::auth_session_adopt {
namespace {

using adopt_once::access_jwt_exp;
using adopt_once::is_presentable_access_token;

std::string base64url(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::string jwt_with_payload(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".sig"; }

std::int64_t claim_clock_now() { return time::unix_seconds(time::system_clock().now_system()); }

// A token whose claim lies `offset` seconds from now.
std::string jwt_expiring_in(std::int64_t offset) {
  return jwt_with_payload(nlohmann::json{{"exp", claim_clock_now() + offset}, {"sub", "user-1"}}.dump());
}

TEST(AccessJwtExp, only_a_non_negative_integer_claim_in_an_unpadded_base64url_payload_is_read) {
  const struct {
    std::string token;
    std::optional<std::uint64_t> exp;
  } cases[] = {
      {jwt_with_payload(R"({"exp":1700000000})"), 1700000000},
      {"head." + base64url(R"({"exp":0})"), 0},  // no second "."
      {jwt_with_payload(R"({"exp":18446744073709551615})"), UINT64_MAX},
      {"no-dots-at-all", std::nullopt},
      {"head.!!!.sig", std::nullopt},
      {"head." + base64url(R"({"exp":1})") + "=.sig", std::nullopt},  // padded
      {"head." + base64::encode(std::string("{\"exp\":17}>?")) + ".sig", std::nullopt},  // standard alphabet
      {"head.eyJ.sig", std::nullopt},  // a length no encoding gives
      {"head.eyK.sig", std::nullopt},  // bits left over in the last character
      {jwt_with_payload("not json"), std::nullopt},
      {jwt_with_payload(R"({"exp":1.5})"), std::nullopt},
      {jwt_with_payload(R"({"exp":-1})"), std::nullopt},
      {jwt_with_payload(R"({"exp":"1700000000"})"), std::nullopt},
      {jwt_with_payload(R"({"iat":1})"), std::nullopt},
      {jwt_with_payload(R"([1700000000])"), std::nullopt},
      {jwt_with_payload(R"({"exp":1,"exp":2})"), std::nullopt},
      {jwt_with_payload(R"({"exp":1e30})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(access_jwt_exp(c.token), c.exp) << c.token;
}

TEST(Presentability, a_token_serves_until_60_seconds_after_its_claim_and_without_a_claim_always) {
  const time::VirtualClock clock(time::SystemTime{std::chrono::seconds(1'700'000'000)});
  const auto at = [](std::int64_t exp) { return jwt_with_payload("{\"exp\":" + std::to_string(exp) + "}"); };
  EXPECT_FALSE(is_presentable_access_token(at(1'700'000'000 - 100), clock));
  EXPECT_TRUE(is_presentable_access_token(at(1'700'000'000 - 59), clock));
  EXPECT_FALSE(is_presentable_access_token(at(1'700'000'000 - 60), clock));
  EXPECT_TRUE(is_presentable_access_token(jwt_with_payload(R"({"exp":18446744073709551615})"), clock));
  EXPECT_TRUE(is_presentable_access_token("  opaque-token \n", clock));
  EXPECT_TRUE(is_presentable_access_token(jwt_with_payload(R"({"exp":-1})"), clock)) << "no readable claim";
  EXPECT_FALSE(is_presentable_access_token(" \t\n", clock));
}

class SessionAdoptTest : public auth_test::AuthDataDirTest {
 protected:
  std::vector<std::string> adopted_beacons() const { return beacons_.lines_with("\"session_access_adopted\""); }
  std::vector<std::string> discarded_beacons() const { return beacons_.lines_with("\"session_access_discarded_expired\""); }
  void copy_on_disk(const std::string& token) { log_test::write_text(data_ / "auth_token", token + "\n"); }
  AccessAdoption& adoption() { return sign_in_.adoption; }

  discovery_test::LogWatch beacons_ = discovery_test::watch_diagnostic_log();
};

TEST_F(SessionAdoptTest, a_token_is_written_held_queued_and_published_once) {
  std::vector<std::optional<std::string>> notified;
  register_service_token_notify(adoption(), [&](std::optional<std::string> token) { notified.push_back(std::move(token)); });
  const std::string token = jwt_expiring_in(3600);

  adopt_and_publish_access_token(adoption(), " " + token + "\n");
  adopt_and_publish_access_token(adoption(), token);
  EXPECT_EQ(tunnel::load_auth_token(), token);
  EXPECT_EQ(log_test::mode_of(data_ / "auth_token"), 0600u);
  EXPECT_EQ(take_pending_adopted_access(adoption()), token);
  EXPECT_EQ(take_pending_adopted_access(adoption()), std::nullopt) << "the refresh loop's take empties the slot";
  ASSERT_EQ(adopted_beacons().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(adopted_beacons()[0])["data"],
            (nlohmann::json{{"access_fp", token_fp(token)}, {"event", "session_access_adopted"}}));
  EXPECT_EQ(notified, (std::vector<std::optional<std::string>>{token}));

  const std::string next = jwt_expiring_in(7200);
  adopt_and_publish_access_token(adoption(), next);
  EXPECT_EQ(adopted_beacons().size(), 2u);
  EXPECT_EQ(notified.size(), 2u);
}

TEST_F(SessionAdoptTest, an_expired_token_gives_way_to_a_good_copy_and_is_refused_without_one) {
  const std::string fresh_copy = jwt_expiring_in(3600);
  copy_on_disk(fresh_copy);
  adopt_and_publish_access_token(adoption(), jwt_expiring_in(-100));
  EXPECT_EQ(tunnel::load_auth_token(), fresh_copy);
  ASSERT_EQ(adopted_beacons().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(adopted_beacons()[0])["data"]["access_fp"], token_fp(fresh_copy));

  const auto lines = discovery_test::watch_text_log();
  const std::string stale_copy = jwt_expiring_in(-500);
  copy_on_disk(stale_copy);
  (void)take_pending_adopted_access(adoption());
  adopt_and_publish_access_token(adoption(), jwt_expiring_in(-100));
  EXPECT_EQ(tunnel::load_auth_token(), stale_copy) << "nothing is written";
  EXPECT_EQ(take_pending_adopted_access(adoption()), std::nullopt);
  EXPECT_EQ(adopted_beacons().size(), 1u);
  EXPECT_EQ(lines.lines_with("[Auth:lifecycle] refuse adopt expired access token").size(), 1u);
}

TEST_F(SessionAdoptTest, an_expired_copy_after_a_family_reload_is_discarded_once_unless_a_live_token_is_held) {
  std::vector<std::optional<std::string>> notified;
  register_service_token_notify(adoption(), [&](std::optional<std::string> token) { notified.push_back(std::move(token)); });
  const std::string expired = jwt_expiring_in(-300);
  copy_on_disk(expired);

  adopt_hold::note_presentable_live_access(adoption(), jwt_expiring_in(3600));
  adopt_access_token_after_family_reload(adoption());
  EXPECT_TRUE(discarded_beacons().empty()) << "the held live token stays in use";

  adopt_hold::note_presentable_live_access(adoption(), jwt_expiring_in(-300));
  EXPECT_FALSE(adopt_hold::should_hold_live_access_over_expired_disk(adoption())) << "an expired held token is let go";
  adopt_hold::note_presentable_live_access(adoption(), std::nullopt);
  adopt_and_publish_access_token(adoption(), jwt_expiring_in(3600));
  copy_on_disk(expired);
  adopt_hold::note_presentable_live_access(adoption(), std::nullopt);
  notified.clear();

  adopt_access_token_after_family_reload(adoption());
  adopt_access_token_after_family_reload(adoption());
  EXPECT_EQ(discarded_beacons().size(), 1u);
  EXPECT_EQ(take_pending_adopted_access(adoption()), std::nullopt) << "the discard empties the queued token";
  EXPECT_EQ(notified, (std::vector<std::optional<std::string>>{std::nullopt}));

  // A good copy after a reload is adopted like any token.
  const std::string good = jwt_expiring_in(3600);
  copy_on_disk(good);
  adopt_access_token_after_family_reload(adoption());
  EXPECT_EQ(take_pending_adopted_access(adoption()), good);
}

TEST(AdoptHold, a_blank_token_empties_the_hold_and_a_token_without_a_claim_is_held) {
  AccessAdoption program;
  adopt_hold::note_presentable_live_access(program, "opaque");
  EXPECT_TRUE(adopt_hold::should_hold_live_access_over_expired_disk(program));
  AccessAdoption other_program;
  EXPECT_FALSE(adopt_hold::should_hold_live_access_over_expired_disk(other_program)) << "a hold belongs to its program";
  adopt_hold::note_presentable_live_access(program, "  ");
  EXPECT_FALSE(adopt_hold::should_hold_live_access_over_expired_disk(program));
}

}  // namespace
}  // namespace corvane::auth::auth_session_adopt
