// The proxy-port guard: its decision table with scripted probes, then real holders of 8888 in
// a network namespace of the test's own (a silent copy of ours, a foreign program whose command
// line names us, and a copy whose child keeps the port).

#include "service_control/instance_guard.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "service_control/daemon.hpp"
#include "service_control/port_holder.hpp"
#include "support/netns_sandbox.hpp"

namespace corvane::instance_guard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using instance_liveness::HandshakeKind;
using instance_liveness::PeerHandshake;

constexpr std::uint32_t kSelf = 100;
constexpr std::uint32_t kHolder = 4242;

struct Script {
  std::optional<std::uint32_t> holder = kHolder;
  HolderClass holder_class = HolderClass::Other;
  PeerHandshake handshake;
  bool self_service = false;
  int free_after_terminations = 1;  // the port frees after this many; 0 never
  bool yields = false;
};

struct GuardRun {
  Reclaim reclaim;
  int terminations = 0;
  int yield_requests = 0;
};

GuardRun run_script(const Script& script) {
  GuardRun run;
  GuardProbes probes;
  probes.port_holder = [&]() -> std::optional<std::uint32_t> {
    const bool freed = script.free_after_terminations > 0 && run.terminations >= script.free_after_terminations;
    if (freed || (run.yield_requests > 0 && script.yields)) return std::nullopt;
    return script.holder;
  };
  probes.classify = [&](std::uint32_t) { return script.holder_class; };
  probes.describe = [](std::uint32_t) { return HolderIdentity{"corvane-connector", "corvane-connector", std::nullopt}; };
  probes.handshake = [&] { return script.handshake; };
  probes.self_is_service = [&] { return script.self_service; };
  probes.terminate = [&](std::uint32_t pid) {
    EXPECT_EQ(pid, kHolder);
    ++run.terminations;
  };
  probes.request_yield = [&](std::chrono::milliseconds) {
    ++run.yield_requests;
    return script.yields;
  };
  probes.port_free_wait = 20ms;
  probes.port_poll = 5ms;
  run.reclaim = reclaim_canonical_proxy_port(kSelf, probes);
  return run;
}

PeerHandshake identity(bool service, std::uint32_t pid) {
  PeerHandshake handshake{HandshakeKind::Identity, {}};
  handshake.identity.is_service = service;
  handshake.identity.pid = pid;
  return handshake;
}

TEST(InstanceGuardPlan, each_holder_gets_the_plan_of_its_row) {
  struct Case {
    const char* name;
    Script script;
    ReclaimOutcome outcome;
    std::optional<std::uint32_t> pid;
    int terminations;
    int yields;
  };
  const PeerHandshake handoff{HandshakeKind::HandoffInFlight, {}};
  const PeerHandshake none{};
  const auto script = [](std::optional<std::uint32_t> holder, HolderClass holder_class, PeerHandshake handshake,
                         bool self_service, int free_after, bool yields) {
    return Script{holder, holder_class, std::move(handshake), self_service, free_after, yields};
  };
  const auto gui = HolderClass::Gui;
  const Case cases[] = {
      {"nobody holds the port", script(std::nullopt, gui, none, false, 1, false), ReclaimOutcome::PortClear, std::nullopt, 0, 0},
      {"this process holds it", script(kSelf, gui, none, false, 1, false), ReclaimOutcome::PortClear, kSelf, 0, 0},
      {"hand-off in flight", script(kHolder, gui, handoff, false, 1, false), ReclaimOutcome::PeerKeepsPort, kHolder, 0, 0},
      {"the service answers", script(kHolder, gui, identity(true, 77), false, 1, false), ReclaimOutcome::PeerKeepsPort, 77, 0, 0},
      {"a live GUI, from a GUI", script(kHolder, gui, identity(false, 55), false, 1, false), ReclaimOutcome::PeerKeepsPort, 55, 0, 0},
      {"a live GUI, from the service, keeps it", script(kHolder, gui, identity(false, 55), true, 1, false),
       ReclaimOutcome::PeerKeepsPort, 55, 0, 1},
      {"a live GUI, from the service, yields", script(kHolder, gui, identity(false, 55), true, 1, true),
       ReclaimOutcome::PortClear, 55, 0, 1},
      {"a silent service is left alone", script(kHolder, HolderClass::Service, none, false, 1, false),
       ReclaimOutcome::PeerKeepsPort, kHolder, 0, 0},
      {"a silent GUI, from the service, is only asked", script(kHolder, gui, none, true, 1, false),
       ReclaimOutcome::PeerKeepsPort, kHolder, 0, 1},
      {"a silent GUI is ended", script(kHolder, gui, none, false, 1, false), ReclaimOutcome::Reclaimed, kHolder, 1, 0},
      {"a silent GUI gives way on the second attempt", script(kHolder, gui, none, false, 2, false),
       ReclaimOutcome::Reclaimed, kHolder, 2, 0},
      {"a silent GUI that survives three attempts", script(kHolder, gui, none, false, 0, false),
       ReclaimOutcome::Refused, kHolder, 3, 0},
      {"a foreign holder", script(kHolder, HolderClass::Other, none, false, 1, false), ReclaimOutcome::ForeignHolder,
       kHolder, 0, 0},
  };
  for (const Case& c : cases) {
    const GuardRun run = run_script(c.script);
    EXPECT_EQ(run.reclaim.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.reclaim.pid, c.pid) << c.name;
    EXPECT_EQ(run.terminations, c.terminations) << c.name;
    EXPECT_EQ(run.yield_requests, c.yields) << c.name;
  }
}

TEST(InstanceGuardPlan, a_refusal_gives_its_message_once) {
  GuardProbes probes;
  probes.port_holder = [] { return std::optional<std::uint32_t>(kHolder); };
  probes.classify = [](std::uint32_t) { return HolderClass::Gui; };
  probes.describe = describe_holder_identity;
  probes.handshake = [] { return PeerHandshake{}; };
  probes.self_is_service = [] { return false; };
  probes.terminate = [](std::uint32_t) {};
  probes.request_yield = [](std::chrono::milliseconds) { return false; };
  probes.port_free_wait = 10ms;
  probes.port_poll = 5ms;
  SplitBrainRefusal refusal;
  const auto message = plan_proxy_startup(refusal, kSelf, probes);
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("pid=4242 still holds port 8888"), std::string::npos) << *message;
  EXPECT_EQ(take_split_brain_refusal_message(refusal), message);
  EXPECT_FALSE(take_split_brain_refusal_message(refusal));

  // A later plan that is refused again, then one that is not, leaves nothing to tell.
  ASSERT_TRUE(plan_proxy_startup(refusal, kSelf, probes));
  probes.port_holder = [] { return std::optional<std::uint32_t>(); };
  EXPECT_FALSE(plan_proxy_startup(refusal, kSelf, probes));
  EXPECT_FALSE(take_split_brain_refusal_message(refusal));
}

TEST(InstanceGuardIdentity, pid_zero_and_a_gone_process_are_unidentified) {
  EXPECT_EQ(describe_holder_identity(0).reason, "pid=0");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const HolderIdentity gone = describe_holder_identity(static_cast<std::uint32_t>(child));
  EXPECT_FALSE(gone.image);
  ASSERT_TRUE(gone.reason);
  EXPECT_EQ(gone.reason->find("proc comm"), 0u) << *gone.reason;
  EXPECT_NE(gone.reason->find("; proc cmdline"), std::string::npos) << *gone.reason;
  EXPECT_FALSE(is_corvane_gui_pid(0));
  EXPECT_FALSE(is_corvane_gui_pid(static_cast<std::uint32_t>(::getpid()))) << "a test binary is no GUI of ours";
}

// A python interpreter holding 8888 without ever answering; run under `executable`, with its
// pids (and its child's, with `child_keeps_port`) in a file. A thread reaps it as it ends, as a
// parent would, so that an ended copy is gone at once.
class SilentHolder {
 public:
  SilentHolder(const fs::path& executable, const fs::path& pid_file, bool child_keeps_port, std::string tag)
      : pid_file_(pid_file) {
    const std::string script = R"py(
import os, signal, socket, sys, time
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8888))
s.listen(16)
pids = [os.getpid()]
if sys.argv[2] == "child":
    child = os.fork()
    if child == 0:
        while True: time.sleep(1)
    pids.append(child)
with open(sys.argv[1] + ".tmp", "w") as f: f.write(" ".join(map(str, pids)))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True: time.sleep(1)
)py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(executable.c_str(), executable.c_str(), "-c", script.c_str(), pid_file.c_str(),
              child_keeps_port ? "child" : "alone", tag.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reaper_ = std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); });
  }
  ~SilentHolder() {
    for (const auto pid : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  // Waits until it listens; answers its pids.
  bool ready() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(pid_file_);
      std::uint32_t pid = 0;
      pids_.clear();
      while (in >> pid) pids_.push_back(pid);
      if (!pids_.empty() && port_holder::pid_holding_tcp_port(kCanonicalPort)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const std::vector<std::uint32_t>& pids() const { return pids_; }

 private:
  fs::path pid_file_;
  pid_t pid_ = -1;
  std::thread reaper_;
  std::vector<std::uint32_t> pids_;
};

class InstanceGuardHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3.11")) GTEST_SKIP() << "needs /usr/bin/python3.11 as a holder of the port";
    sandbox_ = std::make_unique<testing::NetnsSandbox>("guard", std::vector<std::string>{}, false);
    if (!sandbox_->available()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    inside_.emplace(*sandbox_);
    dir_ = fs::temp_directory_path() / ("corvane-guard-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", (dir_ / "data").c_str(), 1);
    // A copy of the interpreter under our application's executable name: a GUI copy of ours.
    fs::copy_file("/usr/bin/python3.11", dir_ / "corvane-connector");
  }
  void TearDown() override {
    inside_.reset();
    ::unsetenv("CORVANE_SUPPORT_DIR");
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<testing::NetnsSandbox> sandbox_;
  std::optional<testing::NetnsSandbox::Entered> inside_;
};

TEST_F(InstanceGuardHolders, a_silent_copy_of_ours_is_ended_with_a_kill_marker_and_the_port_comes_free) {
  SilentHolder holder(dir_ / "corvane-connector", dir_ / "pids", false, "stale");
  ASSERT_TRUE(holder.ready());
  EXPECT_EQ(classify_holder(holder.pid()), HolderClass::Gui);
  const instance_liveness::OwnHandoff no_handoff;
  const Reclaim reclaim =
      reclaim_canonical_proxy_port(static_cast<std::uint32_t>(::getpid()), real_probes(false, no_handoff));
  EXPECT_EQ(reclaim.outcome, ReclaimOutcome::Reclaimed);
  EXPECT_EQ(reclaim.pid, holder.pid());
  EXPECT_FALSE(daemon::process_alive(holder.pid()));
  std::ifstream marker(kill_marker_path(holder.pid()));
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(text, "killer_pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(consume_instance_guard_kill_marker()) << "the marker names the other process, not this one";
  EXPECT_TRUE(fs::exists(kill_marker_path(holder.pid())));
}

TEST_F(InstanceGuardHolders, a_foreign_program_naming_us_on_its_command_line_is_never_signalled) {
  SilentHolder holder("/usr/bin/python3.11", dir_ / "pids", false, "corvane-connector CORVANE");
  ASSERT_TRUE(holder.ready());
  EXPECT_EQ(classify_holder(holder.pid()), HolderClass::Other);
  const instance_liveness::OwnHandoff no_handoff;
  const Reclaim reclaim =
      reclaim_canonical_proxy_port(static_cast<std::uint32_t>(::getpid()), real_probes(false, no_handoff));
  EXPECT_EQ(reclaim.outcome, ReclaimOutcome::ForeignHolder);
  EXPECT_TRUE(daemon::process_alive(holder.pid()));
  EXPECT_FALSE(fs::exists(kill_marker_path(holder.pid())));
}

TEST_F(InstanceGuardHolders, a_copy_whose_child_keeps_the_port_is_refused_after_three_attempts) {
  SilentHolder holder(dir_ / "corvane-connector", dir_ / "pids", true, "stale");
  ASSERT_TRUE(holder.ready());
  ASSERT_EQ(holder.pids().size(), 2u);
  SplitBrainRefusal refusal;
  const instance_liveness::OwnHandoff no_handoff;
  const auto message =
      plan_proxy_startup(refusal, static_cast<std::uint32_t>(::getpid()), real_probes(false, no_handoff));
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("still holds port 8888"), std::string::npos);
  EXPECT_EQ(take_split_brain_refusal_message(refusal), message);
  EXPECT_TRUE(port_holder::pid_holding_tcp_port(kCanonicalPort).has_value());
}

}  // namespace
}  // namespace corvane::instance_guard
