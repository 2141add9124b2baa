#include "platform/service_manager.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::platform::service_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UnitText, values_with_spaces_percent_dollar_and_backslash_survive_the_round_trip) {
  AgentDefinition agent;
  agent.label = "com.quentra.corvane.service";
  agent.program = "/home/a b/100% \"real\"/$HOME\\corvane-service";
  agent.working_dir = "/home/a b/50%";
  agent.log_path = "/home/a b/logs/corvane-service.log";
  agent.environment = {{"CORVANE_SUPPORT_DIR", "/data dir/%h"}};
  const std::string text = unit_text(agent);
  EXPECT_NE(text.find(R"(ExecStart="/home/a b/100%% \"real\"/$$HOME\\corvane-service")"), std::string::npos) << text;
  EXPECT_NE(text.find("WorkingDirectory=/home/a b/50%%\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  const auto parsed = parse_unit_text(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->program, agent.program);
  EXPECT_EQ(parsed->working_dir, agent.working_dir);
  EXPECT_EQ(parsed->log_path, agent.log_path);
  EXPECT_EQ(parsed->environment, agent.environment);
  EXPECT_EQ(parsed->label, agent.label);
  EXPECT_FALSE(parse_unit_text("[Service]\nExecStart=\"/unterminated\n"));
  EXPECT_FALSE(parse_unit_text("[Service]\nWorkingDirectory=/x\n"));
  EXPECT_TRUE(parsed->arguments.empty());
  EXPECT_TRUE(parsed->restart_on_failure);
}

TEST(UnitText, arguments_and_no_restart_survive_the_round_trip) {
  AgentDefinition agent;
  agent.label = "com.quentra.corvane.connector";
  agent.program = "/opt/corvane/corvane-connector";
  agent.arguments = {"--headless", "two words", "100%"};
  agent.restart_on_failure = false;
  const std::string text = unit_text(agent);
  EXPECT_NE(text.find(R"(ExecStart="/opt/corvane/corvane-connector" "--headless" "two words" "100%%")"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Restart=no\n"), std::string::npos);
  const auto parsed = parse_unit_text(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->program, agent.program);
  EXPECT_EQ(parsed->arguments, agent.arguments);
  EXPECT_FALSE(parsed->restart_on_failure);
  EXPECT_FALSE(parse_unit_text("[Service]\nExecStart=\"/ok\" \"unterminated\n"));
}

TEST(SystemdUserManager, command_lines) {
  std::vector<std::string> lines;
  int answer = 0;
  auto manager = make_systemd_user_manager([&](const std::vector<std::string>& argv) -> Result<int> {
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    lines.push_back(line);
    return answer;
  });
  const fs::path unit = manager->agent_file_path("com.quentra.corvane.service");
  EXPECT_EQ(unit.filename(), "com.quentra.corvane.service.service");
  EXPECT_EQ(unit.parent_path(), user_unit_dir());
  ASSERT_TRUE(manager->load(unit));
  ASSERT_TRUE(manager->kickstart("com.quentra.corvane.service"));
  ASSERT_TRUE(manager->stop("com.quentra.corvane.service"));
  EXPECT_TRUE(manager->is_loaded("com.quentra.corvane.service"));
  manager->unload(unit);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "systemctl --user daemon-reload",
                       "systemctl --user enable --now com.quentra.corvane.service.service",
                       "systemctl --user start com.quentra.corvane.service.service",
                       "systemctl --user stop com.quentra.corvane.service.service",
                       "systemctl --user is-active --quiet com.quentra.corvane.service.service",
                       "systemctl --user disable --now com.quentra.corvane.service.service",
                       "systemctl --user daemon-reload",
                   }));
  answer = 3;
  EXPECT_FALSE(manager->is_loaded("x"));
  const auto refused = manager->kickstart("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "systemctl --user start exited 3");
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-launcher-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The "service": notes its pid, then waits; exit status taken from a file when it appears.
    service_ = root_ / "svc dir" / "fake service";
    fs::create_directories(service_.parent_path());
    std::ofstream(service_) << "#!/bin/sh\necho $$ >> \"" << (root_ / "starts").string() << "\"\n"
                            << "while [ ! -f \"" << (root_ / "exit_code").string() << "\" ]; do sleep 0.05; done\n"
                            << "exit $(cat \"" << (root_ / "exit_code").string() << "\")\n";
    fs::permissions(service_, fs::perms::owner_all);
    manager_ = make_supervised_launcher(CORVANE_LAUNCHER_BINARY);
    AgentDefinition agent{"test.corvane.launcher", service_, root_, root_ / "service.log", {}, {}, true};
    unit_ = manager_->agent_file_path(agent.label);
    fs::create_directories(unit_.parent_path());
    std::ofstream(unit_) << manager_->agent_file_text(agent);
  }
  void TearDown() override {
    (void)manager_->stop("test.corvane.launcher");
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  std::vector<pid_t> starts() {
    std::ifstream in(root_ / "starts");
    std::vector<pid_t> pids;
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }
  bool wait_for_starts(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (starts().size() >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_unloaded() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!manager_->is_loaded("test.corvane.launcher")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  fs::path root_;
  fs::path service_;
  fs::path unit_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(Launcher, restarts_after_a_crash_but_an_exit_with_zero_stays_down) {
  ASSERT_TRUE(manager_->load(unit_));
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_TRUE(manager_->is_loaded("test.corvane.launcher"));
  ASSERT_TRUE(manager_->kickstart("test.corvane.launcher"));  // already running: nothing new
  ::kill(starts()[0], SIGKILL);
  ASSERT_TRUE(wait_for_starts(2)) << "killed: started again";
  EXPECT_NE(starts()[1], starts()[0]);
  std::ofstream(root_ / "exit_code") << "0";
  EXPECT_TRUE(wait_unloaded()) << "exit 0: the launcher ends with it";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(Launcher, a_stop_through_the_manager_stays_down_and_kickstart_brings_it_back) {
  ASSERT_TRUE(manager_->load(unit_));
  ASSERT_TRUE(wait_for_starts(1));
  ASSERT_TRUE(manager_->stop("test.corvane.launcher"));
  EXPECT_FALSE(manager_->is_loaded("test.corvane.launcher"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_NE(::kill(starts()[0], 0), 0) << "the service went with the stop";
  ASSERT_TRUE(manager_->kickstart("test.corvane.launcher"));
  EXPECT_TRUE(wait_for_starts(2));
}

TEST_F(Launcher, a_crash_loop_is_throttled) {
  std::ofstream(root_ / "exit_code") << "3";
  ASSERT_TRUE(manager_->load(unit_));
  std::this_thread::sleep_for(3s);
  const std::size_t count = starts().size();
  EXPECT_GE(count, 5u);
  EXPECT_LE(count, 6u) << "five quick starts, then a pause";
}

}  // namespace
}  // namespace corvane::platform::service_manager
