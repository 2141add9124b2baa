// The update-integrity check: the version rule, the state file, and the heal ladder driven by a
// scripted service whose running version changes when a rung acts on it.

#include "service_control/update_integrity.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/ipc_client.hpp"
#include "support/discovery_log_capture.hpp"
#include "support/service_socket_peer.hpp"

namespace corvane::update_integrity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateIntegrityVersions, one_leading_v_and_surrounding_blanks_are_ignored) {
  EXPECT_TRUE(versions_match("11.0.326", " v11.0.326 "));
  EXPECT_TRUE(versions_match("V11.0.326", "11.0.326"));
  EXPECT_FALSE(versions_match("vv11.0.326", "11.0.326"));
  EXPECT_FALSE(versions_match("11.0.32", "11.0.326"));
}

TEST(UpdateIntegrityState, the_file_reads_leniently_and_rejects_what_it_cannot_trust) {
  const MismatchPersistState full{1700000000000, 2, 1690000000000};
  EXPECT_EQ(parse_mismatch_state(mismatch_state_json(full)), full);
  EXPECT_EQ(mismatch_state_json(MismatchPersistState{}),
            "{\n  \"mismatch_first_seen_ms\": null,\n  \"restarts_since_mismatch\": 0,\n  \"last_observed_boot_epoch_ms\": 0\n}");
  EXPECT_EQ(parse_mismatch_state(R"({"restarts_since_mismatch":3,"other":true})"), (MismatchPersistState{std::nullopt, 3, 0}));
  for (const char* bad : {"", "not json", "[]", R"({"restarts_since_mismatch":1,"restarts_since_mismatch":2})",
                          R"({"restarts_since_mismatch":-1})", R"({"mismatch_first_seen_ms":"yesterday"})"}) {
    EXPECT_EQ(parse_mismatch_state(bad), MismatchPersistState{}) << bad;
  }
  EXPECT_GT(system_boot_epoch_ms(), 0u);
}

// A service whose running version becomes the expected one when the given rung acts.
struct ScriptedService {
  int heals_at_rung = -1;  // -1: never
  std::string running = "10.0.0";
  int rung_acting = 0;
  std::vector<std::string> actions;
  std::vector<std::string> notices;
};

class UpdateIntegrityLadder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-ui-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
    ::unsetenv("CORVANE_IPC_VERIFY");
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    ::unsetenv("CORVANE_IPC_VERIFY");
    fs::remove_all(dir_);
  }
  HealEnvironment environment(ScriptedService& service) {
    HealEnvironment env;
    env.expected_version = "11.0.326";
    env.running_version = [&service]() -> std::optional<std::string> { return service.running; };
    env.installed_version = [] { return std::string("11.0.326"); };
    const auto act = [&service](int rung, std::string name) {
      service.actions.push_back(std::move(name));
      if (service.heals_at_rung == rung) service.running = "v11.0.326";
    };
    env.start_service = [act, &service] {
      act(service.actions.empty() ? 1 : 99, "start");
      return Status{};
    };
    env.reload_unit = [act] {
      act(2, "reload");
      return Status{};
    };
    env.signal_service = [act](int signal_number) -> Result<std::uint32_t> {
      act(signal_number == SIGTERM ? 3 : 4, signal_number == SIGTERM ? "sigterm" : "sigkill");
      return 4242u;
    };
    env.wait_for_exit = [](std::uint32_t) { return true; };
    env.service_running = [] { return true; };
    env.remove_lockfile_if_dead = [](std::uint32_t) { return Status{}; };
    env.handoff_in_flight = [] { return false; };
    env.notify = [&service](std::string_view detail, const MismatchPersistState&) {
      service.notices.emplace_back(detail);
    };
    env.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
    env.boot_epoch_ms = [this] { return boot_; };
    env.window = 30ms;
    env.poll = 5ms;
    return env;
  }
  fs::path dir_;
  std::uint64_t boot_ = 1'000'000;
  UpdateIntegrityMonitor monitor_{NoticeSink{}, std::make_shared<platform::service_manager::RecordingServiceManager>(),
                                  std::make_shared<ipc::ServiceClient>(),
                                  std::make_shared<instance_liveness::OwnHandoff>()};
};

TEST_F(UpdateIntegrityLadder, a_current_service_clears_the_state_and_needs_no_rung) {
  ScriptedService service;
  service.running = "11.0.326";
  save_mismatch_state({1, 1, 1});
  EXPECT_TRUE(monitor_.verify_and_heal("startup", environment(service)));
  EXPECT_TRUE(service.actions.empty());
  EXPECT_EQ(monitor_.heal_report(), HealReport{});
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(UpdateIntegrityLadder, each_rung_heals_when_its_action_takes_effect) {
  for (int rung = 1; rung <= 4; ++rung) {
    ScriptedService service;
    service.heals_at_rung = rung;
    EXPECT_TRUE(monitor_.verify_and_heal("startup", environment(service))) << rung;
    EXPECT_EQ(monitor_.heal_report(), (HealReport{static_cast<std::uint8_t>(rung), false})) << rung;
    // Rung 4 starts the service again after the kill; no rung runs after the healing one.
    EXPECT_EQ(service.actions.size(), static_cast<std::size_t>(rung == 4 ? 5 : rung)) << rung;
    EXPECT_TRUE(service.notices.empty());
    EXPECT_FALSE(fs::exists(state_path()));
  }
}

TEST_F(UpdateIntegrityLadder, a_ladder_that_never_heals_tells_the_user_and_counts_restarts) {
  ScriptedService service;
  auto env = environment(service);
  EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
  EXPECT_EQ(service.actions, (std::vector<std::string>{"start", "reload", "sigterm", "sigkill", "start"}));
  ASSERT_EQ(service.notices.size(), 1u);
  EXPECT_EQ(service.notices[0], "service still mismatched after heal ladder (startup): gui=11.0.326 running=10.0.0");
  EXPECT_EQ(monitor_.heal_report(), (HealReport{5, true}));
  EXPECT_EQ(UpdateIntegrityMonitor(NoticeSink{}, std::make_shared<platform::service_manager::RecordingServiceManager>(),
                                   std::make_shared<ipc::ServiceClient>(),
                                   std::make_shared<instance_liveness::OwnHandoff>())
                .heal_report(),
            HealReport{})
      << "the outcome belongs to its monitor";
  EXPECT_EQ(load_mismatch_state(), (MismatchPersistState{1'700'000'000'000, 0, 1'000'000}));
  EXPECT_EQ(update_incomplete_message(load_mismatch_state()),
            "Update incomplete \u2014 restart your computer to finish installing Corvane.");

  // The same boot: no restart counted; a new boot: one.
  EXPECT_FALSE(monitor_.verify_and_heal("ipc_connect", env));
  EXPECT_EQ(load_mismatch_state().restarts_since_mismatch, 0u);
  boot_ = 2'000'000;
  EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
  EXPECT_EQ(load_mismatch_state().restarts_since_mismatch, 1u);
  EXPECT_NE(update_incomplete_message(load_mismatch_state()).find("download the installer"), std::string::npos);
}

TEST_F(UpdateIntegrityLadder, the_signal_rungs_of_the_real_environment_say_why_they_could_not_act) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::optional<std::string> lock;
    std::string error;
  } cases[] = {{std::nullopt, "no service lockfile pid"}, {self, "lockfile pid=" + self + " is not corvane-service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::create_directories(dir_);
    fs::remove(dir_ / "service.lock");
    if (c.lock) std::ofstream(dir_ / "service.lock") << *c.lock;
    // No service answers and none is installed: a mismatch every rung meets.
    auto env = real_environment(NoticeSink{}, std::make_shared<platform::service_manager::RecordingServiceManager>(),
                                std::make_shared<ipc::ServiceClient>(), std::make_shared<instance_liveness::OwnHandoff>());
    env.window = 20ms;
    env.poll = 5ms;
    const auto log = discovery_test::watch_text_log();
    EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
    EXPECT_EQ(log.lines_with("heal_rung rung=3 name=sigterm resident_before=0.0.0 outcome=execute_failed error=" + c.error)
                  .size(),
              1u);
    EXPECT_EQ(log.lines_with("heal_rung rung=4 name=sigkill resident_before=0.0.0 outcome=execute_failed error=" + c.error)
                  .size(),
              1u);
  }
}

TEST_F(UpdateIntegrityLadder, the_wall_clock_cap_skips_the_later_rungs) {
  ScriptedService service;
  auto env = environment(service);
  env.cap = 50ms;
  env.window = 60ms;
  EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
  EXPECT_EQ(service.actions, std::vector<std::string>{"start"});
  ASSERT_EQ(service.notices.size(), 1u);
  EXPECT_EQ(service.notices[0], "heal wall-clock cap (0s) reached (startup)");
}

TEST_F(UpdateIntegrityLadder, a_handoff_or_the_verify_switch_skips_the_check) {
  ScriptedService service;
  auto env = environment(service);
  env.handoff_in_flight = [] { return true; };
  EXPECT_TRUE(monitor_.verify_and_heal("startup", env));
  EXPECT_TRUE(service.actions.empty());
  env.handoff_in_flight = [] { return false; };
  ::setenv("CORVANE_IPC_VERIFY", "1", 1);
  EXPECT_TRUE(monitor_.verify_and_heal("startup", env));
  EXPECT_TRUE(service.actions.empty());
  EXPECT_FALSE(fs::exists(state_path()));
  ::setenv("CORVANE_IPC_VERIFY", "true", 1);
  EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
  EXPECT_FALSE(service.actions.empty());
}

// The owner going asks a running ladder to stop: it ends at its next wait without another rung
// and without telling the user, and the state of the mismatch is kept for the next run.
TEST_F(UpdateIntegrityLadder, a_stopped_ladder_ends_at_its_next_wait_and_tells_no_one) {
  ScriptedService service;
  auto env = environment(service);
  env.window = 10s;
  std::stop_source owner_going;
  env.stop = owner_going.get_token();
  env.start_service = [&service, &owner_going] {
    service.actions.emplace_back("start");
    owner_going.request_stop();
    return Status{};
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor_.verify_and_heal("startup", env));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the window was waited out";
  EXPECT_EQ(service.actions, std::vector<std::string>{"start"});
  EXPECT_TRUE(service.notices.empty());
  EXPECT_TRUE(load_mismatch_state().mismatch_first_seen_ms.has_value());
}

// One run at a time is a rule of one monitor: a second check on it while the first waits is
// skipped, one on another monitor runs.
TEST_F(UpdateIntegrityLadder, a_check_is_skipped_only_while_its_own_monitor_runs_one) {
  ScriptedService first_service;
  first_service.running = "11.0.326";
  auto first = environment(first_service);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first.running_version = [&entered, released]() -> std::optional<std::string> {
    entered.set_value();
    released.wait();
    return "11.0.326";
  };
  std::thread running([&] { EXPECT_TRUE(monitor_.verify_and_heal("startup", first)); });
  entered.get_future().wait();

  ScriptedService second_service;
  EXPECT_TRUE(monitor_.verify_and_heal("ipc_connect", environment(second_service)));
  EXPECT_TRUE(second_service.actions.empty()) << "the busy monitor ran a second ladder";

  UpdateIntegrityMonitor other{NoticeSink{}, std::make_shared<platform::service_manager::RecordingServiceManager>(),
                               std::make_shared<ipc::ServiceClient>(),
                               std::make_shared<instance_liveness::OwnHandoff>()};
  ScriptedService other_service;
  other_service.heals_at_rung = 1;
  EXPECT_TRUE(other.verify_and_heal("ipc_connect", environment(other_service)));
  EXPECT_EQ(other_service.actions, std::vector<std::string>{"start"});

  release.set_value();
  running.join();
}

// The monitor listens to the client it is handed: a reply read there starts its "ipc_connect"
// check (here at once skipped by the verify switch, which logs it), a failed query or a reply
// to "version" starts none.
TEST_F(UpdateIntegrityLadder, a_reply_of_the_observed_client_starts_a_check_and_a_failed_query_none) {
  ::setenv("CORVANE_IPC_VERIFY", "1", 1);
  const std::string check_ran = "[UpdateIntegrity] skipping service heal (ipc_connect) \u2014 CORVANE_IPC_VERIFY=1";
  const auto log = discovery_test::watch_text_log();
  const auto client = std::make_shared<ipc::ServiceClient>();
  const auto monitor_with = [&client] {
    auto monitor = std::make_shared<UpdateIntegrityMonitor>(
        NoticeSink{}, std::make_shared<platform::service_manager::RecordingServiceManager>(), client,
        std::make_shared<instance_liveness::OwnHandoff>());
    observe_service_replies(*client, monitor);
    return monitor;
  };

  auto monitor = monitor_with();
  EXPECT_FALSE(client->query("status", 300ms)) << "no service socket";
  {
    service_test::SocketPeer peer(R"({"version":"11.0.326"})");
    ASSERT_TRUE(client->query("version"));
  }
  monitor.reset();  // joins any check it started
  EXPECT_TRUE(log.lines_with(check_ran).empty());

  monitor = monitor_with();
  {
    service_test::SocketPeer peer(R"({"running":true})");
    ASSERT_TRUE(client->query("status"));
  }
  EXPECT_TRUE(service_test::wait_until([&] { return !log.lines_with(check_ran).empty(); }));
  monitor.reset();
  EXPECT_EQ(log.lines_with(check_ran).size(), 1u);
}

}  // namespace
}  // namespace corvane::update_integrity
