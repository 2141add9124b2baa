#include "remote/tunnel_client_records.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/log_test_support.hpp"

extern char** environ;

namespace corvane::tunnel {
namespace {

// A child running `executable 30` (a copy of sleep), reaped when the test ends.
class SleepingChild {
 public:
  explicit SleepingChild(const std::filesystem::path& executable) {
    std::string program = executable.string();
    std::string seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether the child ended (it is reaped then).
  bool ended_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class TunnelClientRecordsTest : public log_test::SupportDirTest {
 protected:
  void SetUp() override {
    SupportDirTest::SetUp();
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "bin");
    client_ = root_ / "bin" / "cloudflared";
    std::filesystem::copy_file("/bin/sleep", client_);
    service_ = root_ / "bin" / "corvane-service";
    std::filesystem::copy_file("/bin/sleep", service_);
  }

  // The record this process would have written for `child` when it started it.
  TunnelClientRecord record_of(const SleepingChild& child) {
    std::optional<TunnelClientRecord> record;
    for (int i = 0; i < 100 && !record; ++i) {
      record = describe_started_client(child.pid());
      if (record && record->executable != client_ && record->executable != service_) record.reset();
      if (!record) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(record.has_value());
    return record.value_or(TunnelClientRecord{});
  }

  std::filesystem::path client_;
  std::filesystem::path service_;
};

TEST_F(TunnelClientRecordsTest, SweepEndsARecordedClientThatStillMatches) {
  SleepingChild client(client_);
  TunnelClientRecord record = record_of(client);
  record.owner_pid = 1;  // a program long gone
  ASSERT_TRUE(save_tunnel_client_record(record));

  const auto started = std::chrono::steady_clock::now();
  kill_stale_cloudflared();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
      << "after ending a client the sweep gives it half a second before a new one starts";

  EXPECT_TRUE(client.ended_within(std::chrono::seconds(2)));
  EXPECT_TRUE(read_tunnel_client_records().empty());
}

TEST_F(TunnelClientRecordsTest, SweepLeavesProcessesThatDoNotMatchTheirRecord) {
  SleepingChild unrecorded(client_);
  SleepingChild reused(client_);
  TunnelClientRecord other_start = record_of(reused);
  other_start.start_ticks += 1;  // the pid now belongs to a later process
  other_start.owner_pid = 1;
  SleepingChild other_exe(client_);
  TunnelClientRecord other_executable = record_of(other_exe);
  other_executable.executable = "/usr/bin/cloudflared";
  other_executable.owner_pid = 1;
  SleepingChild other_user(client_);
  TunnelClientRecord other_uid = record_of(other_user);
  other_uid.uid += 1;
  other_uid.owner_pid = 1;
  for (const auto& record : {other_start, other_executable, other_uid}) ASSERT_TRUE(save_tunnel_client_record(record));

  kill_stale_cloudflared();

  for (SleepingChild* child : {&unrecorded, &reused, &other_exe, &other_user}) {
    EXPECT_FALSE(child->ended_within(std::chrono::milliseconds(200))) << child->pid();
  }
  EXPECT_TRUE(read_tunnel_client_records().empty()) << "records that no longer match are dropped";
}

TEST_F(TunnelClientRecordsTest, SweepSparesTheClientOfTheRunningService) {
  SleepingChild service(service_);
  SleepingChild client(client_);
  (void)record_of(service);
  TunnelClientRecord record = record_of(client);
  record.owner_pid = service.pid();
  ASSERT_TRUE(save_tunnel_client_record(record));
  std::ofstream(root_ / "data" / "service.lock") << service.pid();

  kill_stale_cloudflared();

  EXPECT_FALSE(client.ended_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(read_tunnel_client_records().size(), 1u);
}

TEST_F(TunnelClientRecordsTest, SweepNeverEndsThisProcess) {
  auto record = describe_started_client(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(record.has_value());
  record->owner_pid = 1;
  ASSERT_TRUE(save_tunnel_client_record(*record));

  kill_stale_cloudflared();  // a SIGTERM to this process would end the test here

  EXPECT_EQ(read_tunnel_client_records().size(), 1u);
}

TEST_F(TunnelClientRecordsTest, RecordsArePrivate) {
  SleepingChild client(client_);
  ASSERT_TRUE(save_tunnel_client_record(record_of(client)));
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(tunnel_client_records_dir().c_str(), &folder), 0);
  ASSERT_EQ(::stat((tunnel_client_records_dir() / std::to_string(client.pid())).c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvane::tunnel
