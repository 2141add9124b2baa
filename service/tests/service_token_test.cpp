// The real corvane-service keeping a sign-in fresh against the fake cloud's token endpoint: its
// refresh loop fills the live token, the socket serves it from memory (the access token only),
// and "clear_credentials" signs out.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "ipc/ipc_client.hpp"
#include "peers/fake_cloud_process.hpp"
#include "service_process.hpp"
#include "support/netns_sandbox.hpp"
#include "support/trusted_ca.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kApikey = "anon-key-for-tests";

class ServiceToken : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path("/tmp") / ("csvt-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    // The service's logs stay in the test's folder.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    sandbox_ = std::make_unique<testing::NetnsSandbox>("svctok", std::vector<std::string>{}, false);
    if (sandbox_->available()) inside_.emplace(*sandbox_);
    cloud_ = std::make_unique<FakeCloudProcess>(
        std::vector<std::string>{"--auth", "127.0.0.1", "--apikey", kApikey, "--token-life", "3600"});
    ASSERT_TRUE(cloud_->ready()) << cloud_->ready_line();
    trust_.emplace(cloud_->ca_file());
    ::setenv("CORVANE_AUTH_ORIGIN", cloud_->origin("auth").c_str(), 1);
    ::setenv("CORVANE_AUTH_APIKEY", kApikey, 1);
  }
  void TearDown() override {
    service_.reset();
    cloud_.reset();
    trust_.reset();
    inside_.reset();
    ::unsetenv("CORVANE_AUTH_ORIGIN");
    ::unsetenv("CORVANE_AUTH_APIKEY");
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("XDG_STATE_HOME");
    if (HasFailure()) std::cerr << auth_log_lines();
    fs::remove_all(dir_);
  }

  // The sign-in's lines of the service's logs, for a failure's report.
  std::string auth_log_lines() const {
    std::string lines;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "state", error)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find("Auth") != std::string::npos) lines += line + "\n";
      }
    }
    return lines;
  }

  void sign_in_on_disk(const std::string& user = "user-1") {
    const std::string token = cloud_->create_family(user, "a@example.com");
    ASSERT_FALSE(token.empty());
    const fs::path path = dir_ / "auth.json";
    const fs::path staged = dir_ / "auth.json.staged";
    std::ofstream(staged) << *auth::serialize_auth_credentials({token, user, "a@example.com"});
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(staged, path);
  }

  std::string ask(std::string_view line) {
    auto reply = ipc::exchange_line(dir_ / "corvane.sock", line, 20s);
    return reply ? reply.value() : "ERROR: " + reply.error().message;
  }

  // `status` until its `authenticated` is `wanted`, within `limit`.
  bool wait_authenticated(bool wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto status = nlohmann::json::parse(ask("status"), nullptr, false);
      if (status.is_object() && status.value("authenticated", !wanted) == wanted) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::size_t grants() const {
    std::size_t count = 0;
    for (const auto& event : cloud_->events("request")) count += event.value("result", nlohmann::json()) == "rotated";
    return count;
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
  std::optional<testing::NetnsSandbox::Entered> inside_;
  std::unique_ptr<FakeCloudProcess> cloud_;
  std::optional<testing::TrustedCa> trust_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(ServiceToken, refreshes_at_start_serves_the_access_token_only_and_signs_out) {
  sign_in_on_disk();
  service_ = std::make_unique<testing::ServiceProcess>(dir_);
  ASSERT_TRUE(wait_authenticated(true, 20s)) << ask("status");
  EXPECT_EQ(grants(), 1u);

  const auto token = nlohmann::json::parse(ask("ensure_fresh_token"));
  ASSERT_TRUE(token.contains("access_token")) << token.dump();
  const std::string access = token["access_token"];
  EXPECT_EQ(std::count(access.begin(), access.end(), '.'), 2) << "a JWT";
  EXPECT_EQ(token["refresh_token"], "");
  EXPECT_EQ(token["rotated"], false);
  // Served from memory: no second grant; the copy on disk is the same token, owner-only.
  EXPECT_EQ(nlohmann::json::parse(ask("ensure_fresh_token"))["access_token"], access);
  EXPECT_EQ(grants(), 1u);
  EXPECT_EQ(read_text(dir_ / "auth_token"), access);
  EXPECT_EQ(fs::status(dir_ / "auth_token").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(dir_ / "auth.service_refresh_heartbeat"));

  EXPECT_EQ(ask("clear_credentials"), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(dir_ / "auth.json"));
  EXPECT_TRUE(wait_authenticated(false, 2s));
  const auto after = nlohmann::json::parse(ask("ensure_fresh_token"));
  EXPECT_TRUE(after.contains("error")) << after.dump();
  EXPECT_FALSE(after.contains("access_token"));
  EXPECT_EQ(grants(), 1u);
}

// An install or update moments ago (the marker the installer leaves) holds the service's first
// refresh off for 45 s rather than the usual 2 s.
TEST_F(ServiceToken, a_recent_update_marker_holds_the_first_refresh_off_for_45_seconds) {
  sign_in_on_disk();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ofstream(dir_ / "auth.recent_update_at") << now.count();
  service_ = std::make_unique<testing::ServiceProcess>(dir_);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (auth_log_lines().find("[Auth:lifecycle] startup holdoff") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(auth_log_lines().find("[Auth:lifecycle] startup holdoff 45s before first refresh"), std::string::npos);
  EXPECT_NE(auth_log_lines().find("[Auth:lifecycle] startup refresh deferred 45s \u2014 update-window race holdoff"),
            std::string::npos);
  EXPECT_EQ(grants(), 0u);
}

// The application signs in anew while the service runs and nobody tells the service: its disk
// watch adopts the new family within a tick and the refresh loop refreshes from it.
TEST_F(ServiceToken, adopts_a_new_sign_in_written_by_another_process_within_a_tick) {
  sign_in_on_disk();
  service_ = std::make_unique<testing::ServiceProcess>(dir_);
  ASSERT_TRUE(wait_authenticated(true, 20s)) << ask("status");
  const auto first = nlohmann::json::parse(ask("ensure_fresh_token"))["access_token"];
  ASSERT_EQ(grants(), 1u);

  std::ofstream(dir_ / "auth_token") << "not-a-jwt";
  sign_in_on_disk("user-2");
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  while (grants() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(grants(), 2u) << "the new family was refreshed once";
  std::string served;
  while (std::chrono::steady_clock::now() < deadline + 2s) {
    served = nlohmann::json::parse(ask("ensure_fresh_token")).value("access_token", "");
    if (!served.empty() && served != first && served != "not-a-jwt") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(served, first);
  EXPECT_EQ(std::count(served.begin(), served.end(), '.'), 2) << served;
}

}  // namespace
}  // namespace corvane
