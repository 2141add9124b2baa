// The refresh's answer to each way the auth service can fail it, in a process of its own
// against the fake cloud: the error it reports, what stays in the data directory, and that a
// second refresh right after sends nothing.

#include <gtest/gtest.h>

#include "auth_racer_process.hpp"
#include "common/hash.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct RefreshFault {
  const char* name;
  const char* fault;         // queued for the grant; empty: the token is spent before the refresh
  const char* error_prefix;  // how the refresh's error text begins
  bool ends_the_session;     // the family is refused and both token files are gone
};

const RefreshFault kRefreshFaults[] = {
    {"already_used", "", "auth_reauth_required", true},
    {"500", "500", "refresh failed (500 Internal Server Error): ", false},
    {"stall", "stall", "refresh timed out after 8s", false},
    {"silence", "silence", "refresh request failed: ", false},
    {"not_json", "not_json", "parse refresh response: ", false},
    {"corrupt_refresh_token", "corrupt_refresh_token", "refresh returned corrupt token (len=6)", false},
    {"control_bytes_refresh_token", "control_bytes_refresh_token", "refresh returned corrupt token (len=27)", false},
    {"non_jwt_access_token", "non_jwt_access_token", "refresh returned malformed access token (len=5)", false},
};

TEST(RefreshFaults, each_fault_of_the_grant_is_reported_and_leaves_the_sign_in_old_or_refused) {
  for (const auto& row : kRefreshFaults) {
    SCOPED_TRACE(row.name);
    SignInWorld world;
    ASSERT_TRUE(world.cloud().ready()) << world.cloud().ready_line();
    const auto token = world.sign_in(60s);
    const auto fp = hash::token_fingerprint(token);
    if (*row.fault != '\0') {
      ASSERT_TRUE(world.cloud().queue_fault(row.fault));
    } else {
      // Another client spent it: presenting it again revokes the family.
      HttpRequest request;
      request.method = HttpMethod::post;
      request.url = world.cloud().origin("auth") + "/auth/v1/token?grant_type=refresh_token";
      request.headers = {{"apikey", SignInWorld::kApiKey}, {"Content-Type", "application/json"}};
      request.body = nlohmann::json{{"refresh_token", token}}.dump();
      request.total_timeout = 5s;
      const auto spent = HttpClient().send(std::move(request));
      ASSERT_TRUE(spent && spent->status == 200);
    }
    const auto before = read_file_text(world.data_dir() / "auth.json");

    AuthRacerProcess racer({"refresh", "2"});
    ASSERT_TRUE(racer.ready() && racer.go()) << racer.ready_line();
    const auto lines = racer.lines_until_done(20s);
    ASSERT_EQ(lines.size(), 3u) << lines.back();
    const std::string reported = "REFRESH error " + std::string(row.error_prefix);
    EXPECT_TRUE(lines[0].starts_with(reported)) << lines[0];
    EXPECT_EQ(lines[1], lines[0]) << "the second refresh gets the first one's outcome";

    std::size_t presented = 0;
    for (const auto& grant : world.grants()) presented += grant.value("token_fp", "") == fp ? 1 : 0;
    EXPECT_EQ(presented, row.ends_the_session ? 2u : 1u) << "the second refresh sent a grant";
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "auth_token")) << "no access token was published";
    if (row.ends_the_session) {
      EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "auth.json"));
      EXPECT_TRUE(std::filesystem::exists(world.data_dir() / "auth.json.revoked"));
      EXPECT_NE(read_file_text(world.data_dir() / "auth.refused_fps").value_or("").find(fp), std::string::npos);
    } else {
      EXPECT_EQ(read_file_text(world.data_dir() / "auth.json"), before) << "auth.json must stay the old sign-in";
    }
  }
}

}  // namespace
}  // namespace corvane
