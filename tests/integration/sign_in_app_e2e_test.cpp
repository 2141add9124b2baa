// Sign-in across both real programs: the page signs in through the app while the service runs,
// the service adopts and refreshes the sign-in, the app takes refresh over while the service
// is frozen past its heartbeat, and the page signs out of both; and racer processes refresh
// beside both programs. The fake cloud is the auth origin; its log shows every refresh token
// presented, so a token spent twice shows there.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <thread>

#include "auth/api_hostname.hpp"
#include "auth/auth_refresh_heartbeat.hpp"
#include "auth/auth_refresh_lock.hpp"
#include "auth/auth_refresh_owner.hpp"
#include "common/fs.hpp"
#include "ipc/ipc_client.hpp"
#include "peers/auth_racer_process.hpp"
#include "peers/fake_cloud_process.hpp"
#include "peers/looping_reader.hpp"
#include "service_control/daemon.hpp"
#include "support/app_under_test.hpp"
#include "support/netns_sandbox.hpp"

namespace {

using corvane::AuthRacerProcess;
using corvane::FakeCloudProcess;
using corvane::ScopedVariable;
using corvane::test_support::AppUnderTest;
using corvane::test_support::read_whole_file;
using corvane::test_support::TempDir;
using corvane::test_support::wait_until;
using namespace std::chrono_literals;

constexpr const char* kApiKey = "anon-key-for-sign-in-runs";

// True once the process has stopped (state T in /proc), within `limit`.
bool stopped_within(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until(
      [pid] {
        const std::string stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
        const auto after_name = stat.rfind(')');
        return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'T';
      },
      limit);
}

// What a service frozen past its heartbeat leaves: the heartbeat's last turn twice its fresh
// time ago. Call it only while the service is stopped, which keeps it from writing another.
bool age_heartbeat_of_stopped_service() {
  namespace owner = corvane::auth::auth_refresh_owner;
  const std::uint64_t now = owner::unix_seconds_now(corvane::time::system_clock());
  return corvane::fs::write_file_atomic(owner::service_refresh_heartbeat_path(),
                                        std::to_string(now - 2 * owner::kHeartbeatFreshSeconds),
                                        corvane::fs::FileMode::Private)
      .ok();
}

// Stops the service at a moment it holds no "auth.refresh.lock": stopped while it holds it (in
// the middle of a refresh it has just sent), it would keep every other process waiting on the
// lock until it is woken. Tries again after a short run when it caught the service holding it.
bool stop_service_outside_the_refresh_lock(pid_t pid) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::kill(pid, SIGSTOP) != 0 || !stopped_within(pid, 5s)) return false;
    const corvane::fs::UniqueFd probe(::open(corvane::auth::refresh_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (probe.get() >= 0 && ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) return true;  // closing it lets go
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The page runs one phase at a time: it waits for the test to serve "/go/<phase>" (a script
// that loads only once the test put it there), runs the phase's commands and reports them.
std::string sign_in_page(const std::string& origin, const std::string& refresh_token) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const origin = ')" + origin + R"(';
  const ipc = window.__CORVANE_IPC__;
  const seen = [];
  ipc.listen('auth:seed_complete', function (payload) { seen.push(payload); });
  async function call(name, args) {
    try { return { ok: true, value: await ipc.invoke(name, args) }; }
    catch (error) { return { ok: false, value: String(error && error.message || error) }; }
  }
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = origin + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  function go(phase) {
    return new Promise(function (resolve) {
      (function attempt() {
        const script = document.createElement('script');
        script.src = origin + '/go/' + phase + '?t=' + Date.now();
        script.onload = resolve;
        script.onerror = function () { script.remove(); setTimeout(attempt, 300); };
        document.body.appendChild(script);
      })();
    });
  }
  report('/installed', await call('install_daemon', {}));
  await go('seed');
  const signedIn = {};
  signedIn.state = await call('get_sign_in_service_state', {});
  signedIn.nonce = await call('begin_auth_seed_nonce', {});
  signedIn.seed = await call('seed_credentials', { nonce: signedIn.nonce.value && signedIn.nonce.value.nonce,
    refreshToken: ')" + refresh_token + R"(', userId: 'user-1', email: 'one@example.test' });
  await new Promise(function (resolve) { setTimeout(resolve, 500); });
  signedIn.seen = seen.slice();
  signedIn.health = await call('get_auth_health', {});
  report('/signed_in', signedIn);
  await go('token');
  report('/token', await call('ensure_fresh_token', {}));
  await go('flip');
  report('/flipped', await call('ensure_fresh_token', {}));
  await go('signout');
  const signedOut = {};
  signedOut.clear = await call('clear_credentials', {});
  signedOut.token = await call('ensure_fresh_token', {});
  signedOut.health = await call('get_auth_health', {});
  report('/signed_out', signedOut);
})();
</script></body></html>)";
}

// The page asks for a token every 250 ms until the test serves "/go/stop", then reports how
// often each answer came.
std::string token_loop_page(const std::string& origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const origin = ')" + origin + R"(';
  const ipc = window.__CORVANE_IPC__;
  async function call(name, args) {
    try { return { ok: true, value: await ipc.invoke(name, args) }; }
    catch (error) { return { ok: false, value: String(error && error.message || error) }; }
  }
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = origin + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  let stopped = false;
  (function poll() {
    const script = document.createElement('script');
    script.src = origin + '/go/stop?t=' + Date.now();
    script.onload = function () { stopped = true; };
    script.onerror = function () { script.remove(); setTimeout(poll, 300); };
    document.body.appendChild(script);
  })();
  report('/installed', await call('install_daemon', {}));
  const answers = {};
  while (!stopped) {
    const answer = await call('ensure_fresh_token', {});
    const key = answer.ok ? 'ok' : answer.value;
    answers[key] = (answers[key] || 0) + 1;
    await new Promise(function (resolve) { setTimeout(resolve, 250); });
  }
  report('/looped', answers);
})();
</script></body></html>)";
}

// Once the app's scripts are in, the page posts a refresh grant of its own to the auth origin,
// as the hosted sign-in library would, and reports what came back.
std::string page_grant_page(const std::string& origin, const std::string& auth_origin) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const origin = ')" + origin + R"(';
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = origin + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  for (let i = 0; i < 200 && window.__corvaneAuthDaemonRefreshInstalled !== true; ++i) {
    await new Promise(function (resolve) { setTimeout(resolve, 100); });
  }
  const result = { installed: window.__corvaneAuthDaemonRefreshInstalled === true };
  try {
    const response = await fetch(')" + auth_origin + R"(/auth/v1/token?grant_type=refresh_token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ refresh_token: 'page-held-token' }) });
    result.status = response.status;
    result.body = await response.json();
  } catch (error) {
    result.error = String(error && error.message || error);
  }
  report('/granted', result);
})();
</script></body></html>)";
}

// Once the app's scripts are in, the page sends a request off the sign-in path to the primary
// API host, then two sign-in requests at once, then a third, and reports how each went and
// what banners it shows. "no-cors": the fake answers no preflight; an opaque answer is still an
// answer, a reset is still a network failure.
std::string api_fallback_page(const std::string& origin, const std::string& primary_api) {
  return R"(<!doctype html><html><head><title>Corvane</title></head><body><script>
(async function () {
  const origin = ')" + origin + R"(';
  const primary = ')" + primary_api + R"(';
  function report(path, value) {
    const frame = document.createElement('iframe');
    frame.src = origin + path + '?report=' + encodeURIComponent(JSON.stringify(value));
    document.body.appendChild(frame);
  }
  async function post(path) {
    try {
      await fetch(primary + path, { method: 'POST', mode: 'no-cors', body: '{}' });
      return 'answered';
    } catch (error) {
      return 'failed';
    }
  }
  for (let i = 0; i < 200 && window.__corvaneApiHostnameFallbackInstalled !== true; ++i) {
    await new Promise(function (resolve) { setTimeout(resolve, 100); });
  }
  const result = { installed: window.__corvaneApiHostnameFallbackInstalled === true };
  result.other = await post('/api/devices/match?name=Den');
  result.first = await Promise.all([post('/api/auth/session?n=1'), post('/api/auth/session?n=2')]);
  result.latched = window.__corvaneApiFallbackLatched === true;
  result.later = await post('/api/auth/session?n=3');
  const banners = document.querySelectorAll('#corvane-isp-filter-banner');
  result.banners = banners.length;
  result.role = banners.length ? banners[0].getAttribute('role') : null;
  result.text = banners.length ? banners[0].textContent : null;
  report('/fell_back', result);
})();
</script></body></html>)";
}

std::optional<nlohmann::json> report_of(AppUnderTest& app, const std::string& path, std::chrono::seconds limit) {
  const auto text = app.wait_report(path, "report", limit);
  if (!text) return std::nullopt;
  return nlohmann::json::parse(*text);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string trimmed_file(const std::filesystem::path& path) {
  std::string text = read_whole_file(path);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::vector<nlohmann::json> token_requests(const FakeCloudProcess& cloud) {
  std::vector<nlohmann::json> found;
  for (auto& event : cloud.events("request")) {
    if (event.value("path", "") == "/auth/v1/token") found.push_back(std::move(event));
  }
  return found;
}

std::size_t rotations(const FakeCloudProcess& cloud) {
  std::size_t count = 0;
  for (const auto& event : token_requests(cloud)) count += event.value("result", "") == "rotated" ? 1 : 0;
  return count;
}

// Over the whole run no refresh token was presented twice.
void expect_no_token_presented_twice(const FakeCloudProcess& cloud) {
  std::set<std::string> presented;
  for (const auto& event : token_requests(cloud)) {
    EXPECT_NE(event.value("result", ""), "already_used") << event.dump();
    if (!event["token_fp"].is_string()) continue;
    EXPECT_TRUE(presented.insert(event["token_fp"].get<std::string>()).second) << event.dump();
  }
}

// Owner flips to self-refresh written by either program (both log under the data folder or
// the home folder; a flip counted twice would show as two).
std::size_t flips_to_gui_legacy(const std::filesystem::path& root) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
    if (entry.path().filename().string().find("diagnostic") == std::string::npos) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.is_object() || event.value("msg", "") != "auth_owner_flip") continue;
      const auto& data = event.contains("data") ? event["data"] : event;
      if (data.value("to", "") == "gui_legacy") ++count;
    }
  }
  return count;
}

std::string service_log_tail(AppUnderTest& app) {
  const std::string text = read_whole_file(app.folders().home / ".local/state/corvane/logs/corvane-service.log");
  return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
}

// Both programs on the fake cloud, renewing tokens 50 s ahead and at least every 5 s.
std::map<std::string, std::string> sign_in_environment(const FakeCloudProcess& cloud) {
  return {{"CORVANE_AUTH_ORIGIN", cloud.origin("auth")},
          {"CORVANE_AUTH_APIKEY", kApiKey},
          {"SSL_CERT_FILE", cloud.ca_file()},
          {"CORVANE_TOKEN_REFRESH_MARGIN_SECS", "50"},
          {"CORVANE_TOKEN_REFRESH_MAX_SLEEP_SECS", "5"},
          {"CORVANE_TOKEN_REFRESH_RETRY_SECS", "2"},
          {"CORVANE_TOKEN_REFRESH_BACKOFF_SECS", "2"}};
}

// This process stops no service, so it reads the owner with no hand-off of its own under way.
std::string_view owner_label() {
  const corvane::daemon::ServiceHandoffDepth no_handoff;
  return corvane::auth::auth_refresh_owner::refresh_owner_label(no_handoff);
}

class SignInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox_.available()) GTEST_SKIP() << "network namespaces need root (ip netns add failed)";
    inside_.emplace(sandbox_);
    ASSERT_TRUE(inside_->inside());
  }
  // Runs before the folder goes: the service started by the app outlives the app.
  void TearDown() override {
    if (service_pid_ == 0) service_pid_ = static_cast<pid_t>(corvane::daemon::running_service_pid().value_or(0));
    if (service_pid_ != 0) {
      ::kill(service_pid_, SIGCONT);
      corvane::daemon::terminate_pid(static_cast<std::uint32_t>(service_pid_), "test service");
    }
    ::unsetenv("CORVANE_SUPPORT_DIR");
  }

  corvane::testing::NetnsSandbox sandbox_{"signine2e", {}};
  std::optional<corvane::testing::NetnsSandbox::Entered> inside_;
  TempDir root_;
  pid_t service_pid_ = 0;
};

TEST_F(SignInEndToEnd, signs_in_hands_refresh_over_and_signs_out_of_both_programs) {
  FakeCloudProcess cloud({"--auth", "127.0.0.2", "--apikey", kApiKey});
  ASSERT_TRUE(cloud.ready());
  // Tokens that live 60 s and a service that renews them 50 s ahead: it refreshes at once.
  const std::string first_token = cloud.create_family("user-1", "one@example.test", 60s);
  ASSERT_FALSE(first_token.empty());

  AppUnderTest app(root_.path() / "a");  // short: the service's socket path must fit 108 bytes
  ASSERT_TRUE(app.ok()) << "Xvfb did not start";
  const std::filesystem::path support = app.folders().support;
  ::setenv("CORVANE_SUPPORT_DIR", support.c_str(), 1);
  app.environment() = sign_in_environment(cloud);
  app.reports().add_page("/installed", "ok");
  for (const char* path : {"/signed_in", "/token", "/flipped", "/signed_out"}) app.reports().add_page(path, "ok");
  app.start(sign_in_page(app.reports().origin(), first_token));

  const auto installed = report_of(app, "/installed", 90s);
  ASSERT_TRUE(installed) << app.log_tail();
  ASSERT_EQ(*installed, (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  const auto pid = corvane::daemon::running_service_pid();
  ASSERT_TRUE(pid);
  service_pid_ = *pid;
  ASSERT_TRUE(wait_until(
      [] { return corvane::ipc::exchange_line(corvane::daemon::socket_path(), "ping", 2s).ok(); }, 15s));

  // Sign-in from the page.
  app.reports().add_page("/go/seed", "");
  const auto signed_in = report_of(app, "/signed_in", 60s);
  ASSERT_TRUE(signed_in) << app.log_tail();
  EXPECT_EQ((*signed_in)["state"]["value"]["daemon_running"], true);
  const auto& nonce = (*signed_in)["nonce"]["value"]["nonce"];
  ASSERT_TRUE(nonce.is_string()) << signed_in->dump();
  EXPECT_EQ(nonce.get<std::string>().size(), 36u);
  const auto& seed = (*signed_in)["seed"];
  ASSERT_EQ(seed["ok"], true) << seed.dump();
  EXPECT_EQ(seed["value"]["ack"], true);
  EXPECT_EQ(seed["value"]["written"], true);
  EXPECT_EQ(seed["value"]["daemon"]["ok"], true) << seed.dump();
  ASSERT_EQ((*signed_in)["seen"].size(), 1u) << signed_in->dump();
  EXPECT_EQ((*signed_in)["seen"][0]["payload"], (nlohmann::json{{"ok", true}}));
  EXPECT_EQ((*signed_in)["health"]["value"], (nlohmann::json{{"status", "healthy"}}));
  EXPECT_EQ(mode_of(support / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(support), 0700u);

  // The service adopts the sign-in and refreshes it; the page's token is the service's.
  ASSERT_TRUE(wait_until([&] { return rotations(cloud) >= 1; }, 20s)) << service_log_tail(app);
  ASSERT_TRUE(wait_until([] { return owner_label() == "gui_via_ipc"; }, 10s)) << owner_label();
  app.reports().add_page("/go/token", "");
  const auto token = report_of(app, "/token", 30s);
  ASSERT_TRUE(token);
  ASSERT_EQ((*token)["ok"], true) << token->dump();
  const std::string access = (*token)["value"]["access_token"];
  auto from_service = corvane::ipc::ServiceClient().query("ensure_fresh_token");
  ASSERT_TRUE(from_service) << from_service.error().message;
  EXPECT_EQ(from_service.value().value("access_token", ""), access);
  EXPECT_EQ(from_service.value().value("refresh_token", "?"), "") << "the socket gives the access token only";
  EXPECT_EQ(trimmed_file(support / "auth_token"), access);
  EXPECT_EQ(mode_of(support / "auth_token"), 0600u);

  // The service frozen past its heartbeat: the app refreshes for itself, with one flip.
  ASSERT_EQ(::kill(service_pid_, SIGSTOP), 0);
  ASSERT_TRUE(stopped_within(service_pid_, 5s));
  ASSERT_TRUE(age_heartbeat_of_stopped_service());
  ASSERT_TRUE(wait_until([] { return owner_label() == "gui_legacy"; }, 40s)) << owner_label();
  const std::size_t before_flip = rotations(cloud);
  app.reports().add_page("/go/flip", "");
  const auto flipped = report_of(app, "/flipped", 30s);
  ASSERT_TRUE(flipped);
  ASSERT_EQ((*flipped)["ok"], true) << flipped->dump();
  EXPECT_EQ((*flipped)["value"]["rotated"], true);
  EXPECT_EQ(rotations(cloud), before_flip + 1) << "the frozen service sent nothing; the app refreshed once";
  EXPECT_EQ(flips_to_gui_legacy(root_.path()), 1u);
  // Back in charge, the service takes up the app's rotation and refreshes from it.
  const std::size_t after_flip = rotations(cloud);
  ASSERT_EQ(::kill(service_pid_, SIGCONT), 0);
  ASSERT_TRUE(wait_until([] { return owner_label() == "gui_via_ipc"; }, 15s)) << owner_label();
  ASSERT_TRUE(wait_until([&] { return rotations(cloud) > after_flip; }, 20s))
      << nlohmann::json(token_requests(cloud)).dump() << "\n" << service_log_tail(app);

  // Sign-out from the page.
  const std::string stored = read_whole_file(support / "auth.json");
  ASSERT_FALSE(stored.empty());
  app.reports().add_page("/go/signout", "");
  const auto signed_out = report_of(app, "/signed_out", 30s);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ((*signed_out)["clear"], (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ((*signed_out)["token"]["ok"], false);
  EXPECT_EQ((*signed_out)["health"]["value"]["status"], "reauth_required");
  EXPECT_FALSE(std::filesystem::exists(support / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(support / "auth_token"));
  EXPECT_TRUE(std::filesystem::exists(support / "auth.credentials_cleared"));
  auto after_sign_out = corvane::ipc::ServiceClient().query("ensure_fresh_token");
  ASSERT_TRUE(after_sign_out);
  EXPECT_TRUE(after_sign_out.value().contains("error")) << after_sign_out.value().dump();
  const std::size_t signed_out_rotations = token_requests(cloud).size();

  // A stale writer puts the sign-in back: the service quarantines it and refreshes nothing.
  std::ofstream(support / "auth.json.restore") << stored;
  std::filesystem::rename(support / "auth.json.restore", support / "auth.json");
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(support / "auth.json"); }, 12s))
      << "a restored auth.json stays in place";
  bool quarantined = false;
  for (const auto& entry : std::filesystem::directory_iterator(support)) {
    quarantined |= entry.path().filename().string().starts_with("auth.json.quarantined-");
  }
  EXPECT_TRUE(quarantined);
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(token_requests(cloud).size(), signed_out_rotations) << "a grant was sent after the sign-out";

  expect_no_token_presented_twice(cloud);
}

// Four racer processes refresh from the same data folder while the app asks for tokens and the
// service, frozen past its heartbeat and then woken, refreshes too: every grant presents a token
// never presented before, and "auth.json" is whole at every read.
TEST_F(SignInEndToEnd, racers_beside_both_programs_never_spend_a_token_twice_nor_tear_the_sign_in) {
  FakeCloudProcess cloud({"--auth", "127.0.0.2", "--apikey", kApiKey});
  ASSERT_TRUE(cloud.ready());
  const std::string first_token = cloud.create_family("user-1", "one@example.test", 10s);
  ASSERT_FALSE(first_token.empty());

  AppUnderTest app(root_.path() / "a");
  ASSERT_TRUE(app.ok()) << "Xvfb did not start";
  const std::filesystem::path support = app.folders().support;
  ::setenv("CORVANE_SUPPORT_DIR", support.c_str(), 1);
  std::filesystem::permissions(support, std::filesystem::perms::owner_all);
  const nlohmann::json record{{"refresh_token", first_token}, {"user_id", "user-1"}, {"email", "one@example.test"}};
  ASSERT_TRUE(corvane::fs::write_file_atomic(support / "auth.json", record.dump(), corvane::fs::FileMode::Private));
  app.environment() = sign_in_environment(cloud);
  app.reports().add_page("/installed", "ok");
  app.reports().add_page("/looped", "ok");
  app.start(token_loop_page(app.reports().origin()));

  const auto installed = report_of(app, "/installed", 90s);
  ASSERT_TRUE(installed) << app.log_tail();
  ASSERT_EQ((*installed)["ok"], true) << installed->dump();
  const auto pid = corvane::daemon::running_service_pid();
  ASSERT_TRUE(pid);
  service_pid_ = *pid;
  ASSERT_TRUE(wait_until([&] { return rotations(cloud) >= 1; }, 30s)) << service_log_tail(app);
  ASSERT_TRUE(wait_until([] { return owner_label() == "gui_via_ipc"; }, 10s)) << owner_label();

  // The racers read the same folder and cloud as the programs, and log under the run's home.
  const ScopedVariable origin("CORVANE_AUTH_ORIGIN", cloud.origin("auth"));
  const ScopedVariable apikey("CORVANE_AUTH_APIKEY", kApiKey);
  const ScopedVariable trust("SSL_CERT_FILE", cloud.ca_file());
  const ScopedVariable home("HOME", app.folders().home.string());
  corvane::LoopingReader reader(support / "auth.json", corvane::is_whole_fake_cloud_sign_in);

  ASSERT_TRUE(stop_service_outside_the_refresh_lock(service_pid_)) << "the service could not be stopped outside a refresh";
  ASSERT_TRUE(age_heartbeat_of_stopped_service());
  ASSERT_TRUE(wait_until([] { return owner_label() == "gui_legacy"; }, 40s)) << owner_label();
  std::vector<std::unique_ptr<AuthRacerProcess>> racers;
  for (int i = 0; i < 4; ++i) {
    racers.push_back(std::make_unique<AuthRacerProcess>(std::vector<std::string>{"refresh", "30"}));
    ASSERT_TRUE(racers.back()->ready()) << racers.back()->ready_line();
  }
  for (auto& racer : racers) ASSERT_TRUE(racer->go());
  // The service wakes once the first racer has been through one refresh, however slowly the
  // racers start on a loaded machine.
  const std::string first_line = racers.front()->read_line(60s);
  ASSERT_EQ(::kill(service_pid_, SIGCONT), 0);
  ASSERT_FALSE(first_line.empty()) << "the first racer wrote nothing within a minute";

  // Once the service owns refresh again a racer is refused before it sends anything.
  const std::string refused = "REFRESH error refresh owned by corvane-service \u2014 use ensure_fresh_token";
  const std::string refused_at_grant = "REFRESH error refresh endpoint owned by another process \u2014 use ensure_fresh_token";
  std::size_t refreshed = 0;
  for (auto& racer : racers) {
    auto lines = racer->lines_until_done(90s);
    if (&racer == &racers.front()) lines.insert(lines.begin(), first_line);
    ASSERT_TRUE(lines.back().starts_with("DONE ")) << "a racer did not finish";
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].starts_with("REFRESH ok ")) ++refreshed;
      else EXPECT_TRUE(lines[i] == refused || lines[i] == refused_at_grant) << lines[i];
    }
  }
  EXPECT_GT(refreshed, 0u) << "no racer refreshed while the service was frozen";
  // The service goes on from the racers' last rotation once its own last outcome, which it
  // reuses for 30 s, has aged out.
  const std::size_t after_racers = rotations(cloud);
  ASSERT_TRUE(wait_until([&] { return rotations(cloud) > after_racers; }, 90s))
      << "no refresh followed the racers'\n" << service_log_tail(app);

  app.reports().add_page("/go/stop", "");
  const auto looped = report_of(app, "/looped", 60s);
  ASSERT_TRUE(looped);
  EXPECT_GT(looped->value("ok", 0), 0) << looped->dump();
  reader.stop();
  EXPECT_GT(reader.reads(), 0);
  EXPECT_EQ(reader.missing(), 0) << "auth.json vanished while it was replaced";
  EXPECT_EQ(reader.torn(), 0) << reader.last_torn();
  expect_no_token_presented_twice(cloud);
}

// The fleet snapshots of both programs, each opening with its meta line and holding no token of
// the sign-in. Each program names its own proxy's port, which tells their uploads apart.
TEST_F(SignInEndToEnd, daily_and_requested_fleet_snapshots_of_both_programs_reach_the_cloud_without_tokens) {
  constexpr const char* kFleetKey = "fleet-key-for-sign-in-runs";
  FakeCloudProcess cloud({"--auth", "127.0.0.2", "--api", "127.0.0.3", "--apikey", kApiKey, "--fleet-key", kFleetKey});
  ASSERT_TRUE(cloud.ready());
  const std::string first_token = cloud.create_family("user-1", "one@example.test", 60s);
  ASSERT_FALSE(first_token.empty());

  AppUnderTest app(root_.path() / "a");
  ASSERT_TRUE(app.ok()) << "Xvfb did not start";
  const std::filesystem::path support = app.folders().support;
  ::setenv("CORVANE_SUPPORT_DIR", support.c_str(), 1);
  std::filesystem::permissions(support, std::filesystem::perms::owner_all);
  const nlohmann::json record{{"refresh_token", first_token}, {"user_id", "user-1"}, {"email", "one@example.test"}};
  ASSERT_TRUE(corvane::fs::write_file_atomic(support / "auth.json", record.dump(), corvane::fs::FileMode::Private));
  app.environment() = sign_in_environment(cloud);
  app.environment().insert({{"CORVANE_API_ORIGIN", cloud.origin("api")},
                            {"CORVANE_FLEET_KEY", kFleetKey},
                            {"CORVANE_FLEET_START_DELAY_SECS", "5"},
                            {"CORVANE_FLEET_CYCLE_SECS", "2"}});
  app.reports().add_page("/installed", "ok");
  app.start(token_loop_page(app.reports().origin()));
  const auto installed = report_of(app, "/installed", 90s);
  ASSERT_TRUE(installed) << app.log_tail();
  ASSERT_EQ((*installed)["ok"], true) << installed->dump();
  const auto pid = corvane::daemon::running_service_pid();
  ASSERT_TRUE(pid);
  service_pid_ = *pid;

  const auto uploads_with = [&](const std::string& trigger) {
    std::vector<nlohmann::json> found;
    for (auto& event : cloud.events("upload")) {
      if (event["body"].value("trigger", "") == trigger) found.push_back(std::move(event["body"]));
    }
    return found;
  };
  const auto ports_of = [](const std::vector<nlohmann::json>& bodies) {
    std::set<std::uint64_t> ports;
    for (const auto& body : bodies) ports.insert(body.value("proxy_port", std::uint64_t{0}));
    return ports;
  };
  ASSERT_TRUE(wait_until([&] { return uploads_with("daily").size() >= 2; }, 60s)) << app.log_tail();
  // Every cycle polls; a request is answered by whichever program polls first, so requests go
  // on until each program has answered one.
  for (int request = 1; request <= 8 && ports_of(uploads_with("admin_request")).size() < 2; ++request) {
    const std::string id = "req-" + std::to_string(request);
    ASSERT_FALSE(cloud.control("/_control/pending?request_id=" + id + "&user_id=user-1").is_null());
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& body : uploads_with("admin_request")) {
            if (body.value("request_id", "") == id) return true;
          }
          return false;
        },
        30s))
        << "no program answered " << id << "\n" << app.log_tail();
  }

  const auto daily = uploads_with("daily");
  const auto requested = uploads_with("admin_request");
  EXPECT_EQ(daily.size(), 2u) << "one daily snapshot per program";
  EXPECT_EQ(ports_of(daily).size(), 2u);
  EXPECT_EQ(ports_of(requested).size(), 2u);
  EXPECT_FALSE(ports_of(daily).contains(0));
  for (const auto& body : requested) EXPECT_EQ(body.value("user_id", ""), "user-1");

  const auto stored = nlohmann::json::parse(read_whole_file(support / "auth.json"), nullptr, false);
  const std::vector<std::string> secrets = {first_token, stored.value("refresh_token", first_token),
                                            trimmed_file(support / "auth_token")};
  for (const auto& body : daily) ASSERT_FALSE(body.value("jsonl", "").empty());
  std::vector<nlohmann::json> all = daily;
  all.insert(all.end(), requested.begin(), requested.end());
  for (const auto& body : all) {
    const std::string jsonl = body.value("jsonl", "");
    const auto meta = nlohmann::json::parse(jsonl.substr(0, jsonl.find('\n')), nullptr, false);
    ASSERT_TRUE(meta.is_object()) << jsonl.substr(0, 200);
    EXPECT_EQ(meta.value("cat", ""), "meta");
    EXPECT_EQ(meta.value("msg", ""), "fleet snapshot");
    const std::string text = body.dump();
    for (const auto& secret : secrets) {
      if (!secret.empty()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a token left the machine";
      }
    }
    // Access tokens are JWTs; a header in any line would be one.
    EXPECT_EQ(text.find("eyJ"), std::string::npos) << text.substr(std::min(text.find("eyJ"), text.size()), 80);
  }
}

// The page's own refresh grant is answered inside the app (here: no sign-in, so a session
// ended), never sent: the cloud sees no grant at all.
TEST_F(SignInEndToEnd, a_refresh_grant_posted_by_the_page_is_answered_by_the_app_and_never_reaches_the_cloud) {
  FakeCloudProcess cloud({"--auth", "127.0.0.2", "--apikey", kApiKey});
  ASSERT_TRUE(cloud.ready());
  AppUnderTest app(root_.path() / "a");
  ASSERT_TRUE(app.ok()) << "Xvfb did not start";
  ::setenv("CORVANE_SUPPORT_DIR", app.folders().support.c_str(), 1);
  app.environment() = sign_in_environment(cloud);
  app.reports().add_page("/granted", "ok");
  app.start(page_grant_page(app.reports().origin(), cloud.origin("auth")));

  const auto granted = report_of(app, "/granted", 90s);
  ASSERT_TRUE(granted) << app.log_tail();
  EXPECT_EQ((*granted)["installed"], true);
  EXPECT_EQ(granted->value("status", 0), 401) << granted->dump();
  EXPECT_EQ((*granted)["body"].value("error", ""), "session_expired") << granted->dump();
  EXPECT_EQ((*granted)["body"].value("msg", ""), "Token refresh is owned by corvane-service") << granted->dump();
  EXPECT_TRUE(token_requests(cloud).empty()) << nlohmann::json(token_requests(cloud)).dump();
}

// The primary API host resets every connection: the page's sign-in requests that fail there
// are retried once on the alternate host, which the page then goes to first; two that failed
// together show one banner; a request off the sign-in path is not retried.
TEST_F(SignInEndToEnd, the_pages_sign_in_requests_move_to_the_alternate_host_with_one_banner) {
  FakeCloudProcess cloud({"--auth", "127.0.0.2", "--api", "127.0.0.3", "--alternate-api", "127.0.0.4",
                          "--apikey", kApiKey, "--primary-handshake", "reset"});
  ASSERT_TRUE(cloud.ready());
  // The page cannot trust the cloud's authority: it talks plain HTTP to the same port.
  const auto plain = [](std::string origin) { return origin.replace(0, std::string("https").size(), "http"); };
  AppUnderTest app(root_.path() / "a");
  ASSERT_TRUE(app.ok()) << "Xvfb did not start";
  ::setenv("CORVANE_SUPPORT_DIR", app.folders().support.c_str(), 1);
  app.environment() = sign_in_environment(cloud);
  app.environment().insert({{"CORVANE_API_ORIGIN", plain(cloud.origin("api"))},
                            {"CORVANE_ALTERNATE_API_ORIGIN", plain(cloud.origin("alternate-api"))}});
  app.reports().add_page("/fell_back", "ok");
  app.start(api_fallback_page(app.reports().origin(), plain(cloud.origin("api"))));

  const auto fell_back = report_of(app, "/fell_back", 90s);
  ASSERT_TRUE(fell_back) << app.log_tail();
  EXPECT_EQ((*fell_back)["installed"], true);
  EXPECT_EQ((*fell_back)["first"], (nlohmann::json{"answered", "answered"})) << fell_back->dump();
  EXPECT_EQ((*fell_back)["latched"], true);
  EXPECT_EQ((*fell_back)["later"], "answered");
  EXPECT_EQ((*fell_back)["other"], "failed") << "a request off the sign-in path was retried";
  EXPECT_EQ((*fell_back)["banners"], 1) << fell_back->dump();
  EXPECT_EQ((*fell_back)["role"], "alert");
  EXPECT_EQ((*fell_back)["text"], std::string(corvane::api_hostname::kIspFilterUserMessage));

  std::multiset<std::string> seen;
  for (const auto& event : cloud.events("request")) {
    const std::string path = event.value("path", "");
    if (path.starts_with("/api/auth/") || path == "/api/devices/match") {
      seen.insert(event.value("listener", "") + " " + path + " " + event["outcome"].dump());
    }
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{
                      R"(api /api/auth/session "reset")",
                      R"(api /api/auth/session "reset")",
                      R"(api /api/devices/match "reset")",
                      "alternate-api /api/auth/session 404",
                      "alternate-api /api/auth/session 404",
                      "alternate-api /api/auth/session 404",
                  }));
}

}  // namespace
