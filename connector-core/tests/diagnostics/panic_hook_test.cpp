#include "diagnostics/panic_hook.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "common/thread_name.hpp"
#include "support/log_test_support.hpp"
#include "diagnostics/process_exit.hpp"

extern char** environ;

namespace corvane::panic_hook {
namespace {

using log_test::read_lines;

// The scenarios run in a child copy of this test binary (the disabled test below), so that
// the panic really ends a process; the parent reads what the child left in its logs.
constexpr const char* kScenarioVariable = "CORVANE_PANIC_TEST_SCENARIO";

struct ChildOutcome {
  bool exited = false;
  int exit_status = -1;
  int signal = 0;
};

class PanicHookTest : public log_test::TempDirTest {
 protected:
  std::filesystem::path diagnostic_log() const {
    return root_ / ".local" / "share" / "corvane" / "corvane-diagnostic.jsonl";
  }
  std::filesystem::path text_log() const {
    return root_ / ".local" / "state" / "corvane" / "logs" / "CorvaneConnector_rCURRENT.log";
  }

  ChildOutcome run_child(const std::string& scenario) {
    std::vector<std::string> environment_texts = {"HOME=" + root_.string(),
                                                  std::string(kScenarioVariable) + "=" + scenario};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("HOME=", 0) == 0 || text.rfind(kScenarioVariable, 0) == 0) continue;
      // A sharded run's split would leave the child's one test to another shard.
      if (text.rfind("GTEST_SHARD_INDEX=", 0) == 0 || text.rfind("GTEST_TOTAL_SHARDS=", 0) == 0) continue;
      environment_texts.push_back(text);
    }
    std::vector<char*> environment;
    for (std::string& text : environment_texts) environment.push_back(text.data());
    environment.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=PanicHookChild.DISABLED_runs_scenario";
    std::string also_disabled = "--gtest_also_run_disabled_tests";
    char* arguments[] = {program.data(), filter.data(), also_disabled.data(), nullptr};
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments,
                            environment.data()),
              0);
    ChildOutcome outcome;
    if (child <= 0) return outcome;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "child did not end";
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
  }

  std::vector<nlohmann::json> panic_events() const {
    std::vector<nlohmann::json> events;
    for (const std::string& line : read_lines(diagnostic_log())) {
      nlohmann::json event = nlohmann::json::parse(line);
      if (event.value("msg", "") == "panic") events.push_back(std::move(event));
    }
    return events;
  }

  std::vector<std::string> panic_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : read_lines(text_log())) {
      if (line.find(" PANIC payload=") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(PanicHookTest, exception_escaping_a_thread_is_recorded_once_in_both_logs) {
  const ChildOutcome outcome = run_child("thread_exception");
  EXPECT_EQ(outcome.signal, SIGABRT);

  const std::vector<nlohmann::json> events = panic_events();
  ASSERT_EQ(events.size(), 1u) << "the abort after the record must not be recorded again";
  const nlohmann::json& event = events[0];
  EXPECT_EQ(event["cat"], "system");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["data"]["payload"], "boom in scan-worker");
  EXPECT_EQ(event["data"]["thread"], "scan-worker");
  EXPECT_TRUE(event["data"]["location"].is_null());
  EXPECT_FALSE(event["data"]["backtrace"].get<std::string>().empty());

  const std::vector<std::string> lines = panic_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[unknown:0] PANIC payload=boom in scan-worker location=unknown "
                           "thread=scan-worker backtrace=",
                           0),
            0u)
      << lines[0];
}

TEST_F(PanicHookTest, fatal_signal_is_recorded_in_both_logs_and_still_ends_the_process) {
  const ChildOutcome outcome = run_child("fatal_signal");
  EXPECT_EQ(outcome.signal, SIGSEGV);

  const std::vector<nlohmann::json> events = panic_events();
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["cat"], "system");
  EXPECT_EQ(event["data"]["payload"].get<std::string>().rfind("fatal signal SIGSEGV (11)", 0), 0u);
  EXPECT_EQ(event["data"]["thread"], "decoder");
  EXPECT_TRUE(event["data"]["location"].is_null());
  EXPECT_NE(event["data"]["backtrace"].get<std::string>().find("0: 0x"), std::string::npos);
  EXPECT_TRUE(std::regex_match(event["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << event["ts"];

  const std::vector<std::string> lines = panic_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("PANIC payload=fatal signal SIGSEGV (11)"), std::string::npos);
  EXPECT_NE(lines[0].find(" location=unknown thread=decoder backtrace="), std::string::npos);
}

TEST_F(PanicHookTest, failed_runtime_task_is_recorded_and_the_process_goes_on) {
  const ChildOutcome outcome = run_child("task_exception");
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exit_status, 0);

  const std::vector<nlohmann::json> events = panic_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["payload"], "task gave up");
  EXPECT_EQ(events[0]["data"]["thread"].get<std::string>().rfind("panic-rt-", 0), 0u);
  EXPECT_EQ(panic_lines().size(), 1u);
}

TEST_F(PanicHookTest, exit_intent_written_just_before_a_crash_is_in_both_logs) {
  const ChildOutcome outcome = run_child("exit_then_crash");
  EXPECT_EQ(outcome.signal, SIGSEGV);
  bool in_text_log = false;
  for (const std::string& line : read_lines(text_log())) {
    if (line.find("[exit] reason=instance_guard_terminated detail=instance_guard_stale_reclaim") !=
        std::string::npos) {
      in_text_log = true;
    }
  }
  EXPECT_TRUE(in_text_log);
  bool in_diagnostic_log = false;
  for (const std::string& line : read_lines(diagnostic_log())) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event.contains("data") && event["data"].value("event", "") == "process_exit") {
      in_diagnostic_log = event["data"]["reason"] == "instance_guard_terminated" &&
                          event["data"]["detail"] == "instance_guard_stale_reclaim";
    }
  }
  EXPECT_TRUE(in_diagnostic_log);
}

TEST(PanicLine, keeps_the_whole_backtrace_on_one_line) {
  PanicRecord record{"boom", std::nullopt, "scan-worker", "  0: first\n  1: second"};
  EXPECT_EQ(panic_line(record),
            "PANIC payload=boom location=unknown thread=scan-worker backtrace=  0: first |   1: "
            "second");
  record.location = "src/scan.cpp:10:4";
  EXPECT_NE(panic_line(record).find("location=src/scan.cpp:10:4 thread="), std::string::npos);
}

TEST(PanicRecordFor, names_unnamed_threads_by_their_id_and_keeps_non_text_payloads_apart) {
  PanicRecord record;
  std::thread([&] { record = record_for(std::make_exception_ptr(42)); }).join();
  EXPECT_EQ(record.payload, kNonTextPayload);
  EXPECT_EQ(record.thread.rfind("thread-ThreadId(", 0), 0u) << record.thread;
}

// Runs only in the child started by the tests above.
TEST(PanicHookChild, DISABLED_runs_scenario) {
  const char* scenario_text = std::getenv(kScenarioVariable);
  ASSERT_NE(scenario_text, nullptr);
  const std::string scenario = scenario_text;
  install();
  install();  // a second install must not chain a second recorder
  if (scenario == "thread_exception") {
    std::thread([] {
      thread_name::set_current("scan-worker");
      throw std::runtime_error("boom in scan-worker");
    }).join();
  } else if (scenario == "fatal_signal") {
    std::thread([] {
      thread_name::set_current("decoder");
      // Hidden from the optimiser, which would otherwise turn the store into a trap.
      volatile int* nowhere = reinterpret_cast<volatile int*>(std::getenv("CORVANE_NEVER_SET"));
      *nowhere = 1;
    }).join();
  } else if (scenario == "task_exception") {
    runtime::Options options;
    options.worker_threads = 1;
    options.name = "panic-rt";
    runtime::Runtime rt(options);
    rt.set_panic_handler(report_task_panic);
    rt.post([] { throw std::runtime_error("task gave up"); }, "doomed");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rt.shutdown(std::chrono::milliseconds(100));
    std::_Exit(0);
  } else if (scenario == "exit_then_crash") {
    process_exit::log_exit_honest(process_exit::ExitReason::InstanceGuardTerminated,
                                  "instance_guard_stale_reclaim");
    ::raise(SIGSEGV);
  }
  FAIL() << "scenario did not end the process: " << scenario;
}

}  // namespace
}  // namespace corvane::panic_hook
