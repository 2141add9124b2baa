#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_control/daemon.hpp"
#include "service_control/instance_liveness.hpp"
#include "service_control/port_holder.hpp"
#include "service_control/service_agent.hpp"
#include "service_control/service_handoff_scope.hpp"
#include "service_control/service_instance_lock.hpp"
#include "ipc/ipc_client.hpp"
#include "platform/service_manager.hpp"
#include "support/discovery_log_capture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ServiceDataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-sc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("CORVANE_SUPPORT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_SUPPORT_DIR");
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

TEST(PidText, reading_rule) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {" 4242 \n", 4242}, {"+4242", 4242}, {"0", 0},           {"-4242", std::nullopt}, {"", std::nullopt},
      {"42a", std::nullopt}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"++1", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(daemon::parse_pid_text(text), expected) << text;
}

TEST(ProcessIdentity, only_a_gone_process_counts_as_gone_and_only_our_service_binary_is_the_service) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(daemon::process_alive(static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(daemon::process_alive(static_cast<std::uint32_t>(::getpid())));
  // pid 1 belongs to someone else's program (or ours as root): alive either way.
  EXPECT_TRUE(daemon::process_alive(1));
  EXPECT_FALSE(daemon::is_corvane_service_pid(0));
  EXPECT_FALSE(daemon::is_corvane_service_pid(static_cast<std::uint32_t>(::getpid())))
      << "a test binary is not the service, whatever its command line says";
  EXPECT_FALSE(daemon::is_copy_of_own_executable(static_cast<std::uint32_t>(::getpid())));
}

TEST_F(ServiceDataFiles, pid_file_and_instance_lock) {
  EXPECT_FALSE(daemon::read_lockfile_pid());
  ASSERT_TRUE(daemon::write_lockfile());
  EXPECT_EQ(daemon::read_lockfile_pid(), static_cast<std::uint32_t>(::getpid()));
  daemon::remove_lockfile();
  EXPECT_FALSE(fs::exists(dir_ / "service.lock"));

  auto first = service_instance_lock::try_acquire_os();
  ASSERT_TRUE(std::holds_alternative<service_instance_lock::Acquired>(first));
  // flock is per open file: a second open in this process is refused like another process.
  auto second = service_instance_lock::try_acquire_os();
  ASSERT_TRUE(std::holds_alternative<service_instance_lock::HeldByOther>(second));
  EXPECT_EQ(std::get<service_instance_lock::HeldByOther>(second).holder, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(service_instance_lock::instance_lock_held_by_other()) << "the holder named is this process";

  const auto started = std::chrono::steady_clock::now();
  auto waited = service_instance_lock::acquire_within(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::holds_alternative<service_instance_lock::HeldByOther>(waited));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  const int flags = ::fcntl(std::get<service_instance_lock::Acquired>(first).file.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "a spawned child must never inherit the lock";
}

// A manager whose stop lets the service come back at once, as a restart-on-exit unit does: the
// new service writes its lock file between the stop's first read and its clean-up.
class RestartingManager final : public platform::service_manager::ServiceManager {
 public:
  explicit RestartingManager(std::chrono::minutes lock_age) : lock_age_(lock_age) {}
  std::string_view kind() const override { return "restarting"; }
  std::filesystem::path agent_file_path(std::string_view label) const override { return recording_.agent_file_path(label); }
  std::string agent_file_text(const platform::service_manager::AgentDefinition& agent) const override {
    return recording_.agent_file_text(agent);
  }
  Status load(const std::filesystem::path& file) override { return recording_.load(file); }
  void unload(const std::filesystem::path& file) override { recording_.unload(file); }
  Status kickstart(std::string_view label) override { return recording_.kickstart(label); }
  bool is_loaded(std::string_view label) override { return recording_.is_loaded(label); }
  Status stop(std::string_view) override {
    if (Status written = daemon::write_lockfile(); !written) return written;
    fs::last_write_time(daemon::lockfile_path(), fs::file_time_type::clock::now() - lock_age_);
    return {};
  }

 private:
  std::chrono::minutes lock_age_;
  platform::service_manager::RecordingServiceManager recording_;
};

TEST_F(ServiceDataFiles, a_stop_without_a_service_keeps_the_lock_file_of_one_started_meanwhile) {
  const struct {
    std::chrono::minutes age;
    const char* line;
  } cases[] = {{std::chrono::minutes(0), "still alive \u2014 lockfile retained"},
               {std::chrono::minutes(31), "s but pid="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    fs::remove(daemon::lockfile_path());
    RestartingManager services(c.age);
    daemon::ServiceHandoffDepth handoff;
    const ipc::ServiceClient client;
    const auto log = discovery_test::watch_text_log();
    ASSERT_TRUE(service_agent::stop_daemon(services, handoff, client));
    EXPECT_EQ(daemon::read_lockfile_pid(), static_cast<std::uint32_t>(::getpid()))
        << "the live service's lock file was removed";
    EXPECT_EQ(log.lines_with(c.line).size(), 1u);
  }
}

// The stop waits for the process its lock file named and says how the wait ended.
TEST_F(ServiceDataFiles, a_stop_says_whether_the_process_it_read_went) {
  for (const bool manager_ends_it : {true, false}) {
    SCOPED_TRACE(manager_ends_it);
    const pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
      ::pause();
      ::_exit(0);
    }
    fs::create_directories(daemon::lockfile_path().parent_path());
    std::ofstream(daemon::lockfile_path()) << old;
    struct EndingManager final : platform::service_manager::ServiceManager {
      pid_t old;
      bool ends;
      platform::service_manager::RecordingServiceManager recording;
      std::string_view kind() const override { return "ending"; }
      std::filesystem::path agent_file_path(std::string_view label) const override { return recording.agent_file_path(label); }
      std::string agent_file_text(const platform::service_manager::AgentDefinition& agent) const override {
        return recording.agent_file_text(agent);
      }
      Status load(const std::filesystem::path& file) override { return recording.load(file); }
      void unload(const std::filesystem::path& file) override { recording.unload(file); }
      Status kickstart(std::string_view label) override { return recording.kickstart(label); }
      bool is_loaded(std::string_view label) override { return recording.is_loaded(label); }
      Status stop(std::string_view) override {
        if (ends) {
          ::kill(old, SIGKILL);
          ::waitpid(old, nullptr, 0);
        }
        return {};
      }
    } services;
    services.old = old;
    services.ends = manager_ends_it;
    daemon::ServiceHandoffDepth handoff;
    const ipc::ServiceClient client;
    const auto log = discovery_test::watch_text_log();
    EXPECT_EQ(bool(service_agent::stop_daemon(services, handoff, client)), manager_ends_it);
    EXPECT_EQ(log.lines_with(std::string("[AuthHandoff] phase=wait_old_pid_exit result=") +
                             (manager_ends_it ? "ok" : "timeout"))
                  .size(),
              1u);
    if (!manager_ends_it) {
      ::kill(old, SIGKILL);
      ::waitpid(old, nullptr, 0);
    }
  }
}

TEST(HandoffRecord, reading_rules) {
  using instance_liveness::parse_handoff_record;
  const auto record = parse_handoff_record(R"({"phase":"drain","started_ms":5,"initiator_pid":7,"reason":"r","note":1})");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (instance_liveness::HandoffRecord{"drain", 5, 7, "r"}));
  EXPECT_EQ(parse_handoff_record(R"(["handoff",5,7,"r"])")->phase, "handoff");
  for (const char* bad : {R"({"phase":"drain","started_ms":5,"initiator_pid":7})",
                          R"({"phase":"drain","started_ms":5,"initiator_pid":7,"reason":"r","reason":"s"})",
                          R"({"phase":"drain","started_ms":-5,"initiator_pid":7,"reason":"r"})",
                          R"({"phase":"drain","started_ms":5,"initiator_pid":4294967296,"reason":"r"})",
                          R"({"phase":"drain","started_ms":5,"initiator_pid":7,"reason":"r"} x)", R"(["drain",5,7])",
                          "", "null"}) {
    EXPECT_FALSE(parse_handoff_record(bad)) << bad;
  }
  const std::string text = instance_liveness::handoff_record_json({"respawn", 1, 2, "why"});
  EXPECT_EQ(text, R"({"phase":"respawn","started_ms":1,"initiator_pid":2,"reason":"why"})");
}

TEST_F(ServiceDataFiles, a_handoff_record_counts_for_45_seconds_and_each_phase_renews_it) {
  const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
  auto record_aged = [&](std::uint64_t age_ms, const char* phase) {
    write("instance_handoff.json", instance_liveness::handoff_record_json({phase, now_ms - age_ms, 1, "t"}));
  };
  const instance_liveness::OwnHandoff none;
  record_aged(40'000, "drain");
  EXPECT_EQ(instance_liveness::current_handoff_phase(none), instance_liveness::HandoffPhase::Drain);
  record_aged(46'000, "drain");
  EXPECT_FALSE(instance_liveness::current_handoff_phase(none));
  EXPECT_FALSE(fs::exists(dir_ / "instance_handoff.json")) << "a stale record is removed";
  record_aged(0, "paused");
  EXPECT_FALSE(instance_liveness::current_handoff_phase(none));
  EXPECT_TRUE(fs::exists(dir_ / "instance_handoff.json"));
  write("instance_handoff.json",
        instance_liveness::handoff_record_json({"drain", now_ms + 60'000, 1, "future"}));
  EXPECT_TRUE(instance_liveness::current_handoff_phase(none)) << "a start in the future has age 0";

  record_aged(50'000, "drain");
  instance_liveness::OwnHandoff own;
  {
    auto guard = instance_liveness::begin_instance_handoff(own, instance_liveness::HandoffPhase::Drain, "replace");
    write("instance_handoff.json", instance_liveness::handoff_record_json({"drain", now_ms - 44'000, 1, "replace"}));
    instance_liveness::set_handoff_phase(own, instance_liveness::HandoffPhase::Respawn);
    const auto renewed = instance_liveness::read_handoff_record();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->phase, "respawn");
    EXPECT_EQ(renewed->reason, "replace");
    EXPECT_GE(renewed->started_ms, now_ms) << "a phase renews the start for the other program";
    EXPECT_EQ(nlohmann::json::parse(instance_liveness::instance_identity_json(false, own).dump())["handoff"], true);
    // The program's own phase holds without the file; another program only reads the file.
    fs::remove(dir_ / "instance_handoff.json");
    EXPECT_EQ(instance_liveness::current_handoff_phase(own), instance_liveness::HandoffPhase::Respawn);
    EXPECT_FALSE(instance_liveness::current_handoff_phase(none));
    EXPECT_FALSE(instance_liveness::recorded_handoff_phase());
  }
  EXPECT_FALSE(fs::exists(dir_ / "instance_handoff.json")) << "the guard's drop ends the hand-off";
  EXPECT_FALSE(instance_liveness::current_handoff_phase(own));
}

TEST(InstanceIdentity, parse_and_serialise) {
  using instance_liveness::parse_instance_json;
  const auto gui = parse_instance_json(R"({"handoff":false,"ok":true,"pid":4242,"role":"gui","version":"1"})");
  ASSERT_TRUE(gui);
  EXPECT_FALSE(gui->is_service);
  EXPECT_EQ(gui->pid, 4242u);
  const auto bare = parse_instance_json(R"({"pid":7,"role":"service"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_service);
  EXPECT_EQ(bare->version, "");
  EXPECT_FALSE(bare->handoff);
  for (const char* bad : {R"({"pid":7,"role":"Service"})", R"({"pid":0,"role":"gui"})", R"({"pid":-1,"role":"gui"})",
                          R"({"pid":4242.0,"role":"gui"})", R"({"pid":4294967296,"role":"gui"})", R"({"role":"gui"})",
                          "[]", "nonsense"}) {
    EXPECT_FALSE(parse_instance_json(bad)) << bad;
  }
  const std::string identity = instance_liveness::instance_identity_json(false, instance_liveness::OwnHandoff{}).dump();
  EXPECT_EQ(identity.find("\"handoff\""), 1u);
  EXPECT_LT(identity.find("\"ok\""), identity.find("\"pid\""));
  EXPECT_LT(identity.find("\"role\":\"gui\""), identity.find("\"version\""));
  const std::string service = instance_liveness::instance_identity_json(true, instance_liveness::OwnHandoff{}).dump();
  EXPECT_NE(service.find("\"role\":\"service\""), std::string::npos);
}

TEST(PortHolder, listening_sockets_of_a_port_from_the_kernel_table) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:22B8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0\n"
      "   1: 0100007F:22B8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4343 1 0\n"
      "   2: 00000000:22B9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4444 1 0\n";
  EXPECT_EQ(port_holder::listening_inodes(table, 8888), (std::vector<std::uint64_t>{4242}));
  EXPECT_EQ(port_holder::listening_inodes(table, 8889), (std::vector<std::uint64_t>{4444}));
  EXPECT_TRUE(port_holder::listening_inodes(table, 9000).empty());
  EXPECT_TRUE(port_holder::listening_inodes("garbage\nmore garbage", 8888).empty());
}

}  // namespace
}  // namespace corvane
