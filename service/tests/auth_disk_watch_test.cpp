// The service's watch on "auth.json", tick by tick over real files: a sign-in another process
// wrote is adopted, a usable sign-in without a live token forces an adoption, and a sign-out
// the service missed drops its live token.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_credentials.hpp"
#include "auth/auth_session_adopt.hpp"
#include "auth/credentials_cleared.hpp"
#include "auth/dead_refresh_fps.hpp"
#include "auth/service_refresh_slots.hpp"
#include "auth/session_dead.hpp"
#include "auth/token_fp.hpp"
#include "auth_disk_watch.hpp"
#include "common/time.hpp"
#include "logging/diagnostic_log.hpp"

namespace corvane::service_auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTokenA = "refresh-token-aaaaaaaaaaaa";
const std::string kTokenB = "refresh-token-bbbbbbbbbbbb";

class AuthDiskWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per test: the heartbeat writer skips a path it wrote within the same second, so
    // a folder reused by the test before would get no heartbeat.
    dir_ = fs::temp_directory_path() / ("corvane-disk-watch-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    write(dir_ / "machine_id", "host-1234\n");
    write(dir_ / "service.lock", std::to_string(::getpid()));
  }
  void TearDown() override {
    auth::clear_user_credentials_cleared_marker();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir_);
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // A sign-in written by another process, its file dated `age` ago.
  void sign_in_on_disk(const std::string& token, std::chrono::seconds age = 0s) {
    const fs::path path = dir_ / "auth.json";
    write(path, *auth::serialize_auth_credentials({token, "user-1", "a@example.com"}));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  AuthDiskWatch make_watch(std::shared_ptr<auth::AuthProcessState> sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener())) {
    auth::register_service_force_refresh(sign_in->service_wake, [this] {
      ++wake_ups_;
      return true;
    });
    return AuthDiskWatch(std::move(sign_in), store_,
                         [this](std::optional<std::string> token) { published_.push_back(token); });
  }

  fs::path dir_;
  auth::LiveTokenHandle store_ = std::make_shared<auth::LiveTokenStore>();
  int wake_ups_ = 0;
  std::vector<std::optional<std::string>> published_;
};

TEST_F(AuthDiskWatchTest, adopts_a_sign_in_another_process_wrote_on_the_next_tick) {
  sign_in_on_disk(kTokenA);
  store_->store("access-a");
  const auto sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  auto watch = make_watch(sign_in);
  watch.tick();
  EXPECT_EQ(wake_ups_, 0) << "the sign-in it started with is not adopted again";

  write(dir_ / "auth_token", "access-b");
  sign_in_on_disk(kTokenB);
  watch.tick();
  EXPECT_GE(wake_ups_, 1) << "the refresh loop is woken for the new family";
  EXPECT_EQ(auth::auth_session_adopt::take_pending_adopted_access(sign_in->adoption), "access-b");
  EXPECT_TRUE(fs::exists(dir_ / "auth.service_refresh_heartbeat"));

  const int after_adoption = wake_ups_;
  watch.tick();
  EXPECT_EQ(wake_ups_, after_adoption) << "adopted once";
}

TEST_F(AuthDiskWatchTest, a_usable_sign_in_without_live_access_forces_adoption_every_tick) {
  sign_in_on_disk(kTokenA);
  const auto sign_in = std::make_shared<auth::AuthProcessState>(auth::no_auth_health_listener());
  auto watch = make_watch(sign_in);
  watch.tick();
  const int first = wake_ups_;
  EXPECT_GE(first, 1);
  watch.tick();
  EXPECT_GT(wake_ups_, first);

  // Placeholders and dead tokens are no sign-in: nothing is forced.
  const std::string unusable[] = {"refresh_token", kTokenB};
  auth::mark_refresh_fp_dead(sign_in->dead_refresh, sign_in->health, auth::token_fp(kTokenB));
  for (const auto& token : unusable) {
    SCOPED_TRACE(token);
    sign_in_on_disk(token);
    const int before = wake_ups_;
    watch.tick();
    EXPECT_EQ(wake_ups_, before);
  }
}

TEST_F(AuthDiskWatchTest, a_sign_out_marker_newer_than_the_last_adoption_drops_the_live_token) {
  struct Case {
    const char* name;
    bool marker;
    std::chrono::seconds marker_age;  // the sign-in on disk is 60 s old
    bool dropped;
  };
  const Case cases[] = {
      {"signed out after the adoption", true, 1s, true},
      {"marker older than the sign-in", true, 120s, false},
      {"no marker", false, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    auth::clear_user_credentials_cleared_marker();
    sign_in_on_disk(kTokenA, 60s);
    store_->store("access-a");
    auto watch = make_watch();
    watch.tick();
    if (c.marker) {
      write(auth::credentials_cleared_marker_path(), "{}");
      fs::last_write_time(auth::credentials_cleared_marker_path(), fs::file_time_type::clock::now() - c.marker_age);
      if (c.dropped) fs::remove(dir_ / "auth.json");
    }
    watch.tick();
    EXPECT_EQ(store_->snapshot().has_value(), !c.dropped);
    EXPECT_EQ(published_, c.dropped ? std::vector<std::optional<std::string>>{std::nullopt}
                                    : std::vector<std::optional<std::string>>{});
    watch.tick();
    EXPECT_EQ(published_.size(), c.dropped ? 1u : 0u) << "taken once";
  }
}

TEST_F(AuthDiskWatchTest, does_nothing_while_another_process_holds_the_service_lock) {
  write(dir_ / "service.lock", std::to_string(::getpid() + 1));
  sign_in_on_disk(kTokenA);
  auto watch = make_watch();
  watch.tick();
  EXPECT_EQ(wake_ups_, 0);
}

// Reports of a usable sign-in without live access written to the process's diagnostic log.
std::vector<std::string> unauthenticated_reports() {
  std::vector<std::string> found;
  std::ifstream file(diagnostic_log::process_log().path());
  for (std::string line; std::getline(file, line);) {
    if (line.find("auth_service_unauthenticated_with_valid_disk") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(AuthDiskWatchTest, a_sign_in_without_live_access_is_reported_once_when_it_has_lasted_10_seconds) {
  EXPECT_EQ(kDiskWatchInterval, 5s);
  time::VirtualClock clock;
  store_ = std::make_shared<auth::LiveTokenStore>(clock);
  sign_in_on_disk(kTokenA);
  auto watch = make_watch();
  const std::size_t before = unauthenticated_reports().size();
  watch.tick();
  clock.advance(9'999ms);
  watch.tick();
  EXPECT_EQ(unauthenticated_reports().size(), before);
  clock.advance(1ms);
  watch.tick();
  const auto reports = unauthenticated_reports();
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_NE(reports.back().find("\"unauth_secs\":10"), std::string::npos) << reports.back();
  clock.advance(5s);
  watch.tick();
  EXPECT_EQ(unauthenticated_reports().size(), before + 1);
}

}  // namespace
}  // namespace corvane::service_auth
