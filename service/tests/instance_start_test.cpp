// The start-up guards: the soft open-file limit goes up to the smaller of the hard limit and
// 10240 and never down, and a stale service named in "service.lock" is stopped, by SIGKILL
// once its grace after SIGTERM is over.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "instance_start.hpp"
#include "service_control/daemon.hpp"

namespace corvane::service_start {
namespace {

// Standard error of a child that starts with the given limits and raises them, followed by
// the soft limit it ends with.
std::string raise_in_child(rlim_t soft, rlim_t hard) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    raise_open_file_limit();
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::fprintf(stderr, "soft=%llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(OpenFileLimit, the_soft_limit_rises_to_the_hard_limit_or_10240_whichever_is_smaller) {
  rlimit current{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
  if (current.rlim_max != RLIM_INFINITY && current.rlim_max < 20000) GTEST_SKIP() << "hard limit below 20000";
  struct Case {
    rlim_t soft, hard;
    const char* line;  // the start of the line written
    rlim_t soft_after;
  };
  const Case cases[] = {
      {256, 4096, "[startup] RLIMIT_NOFILE raised: 256 -> 4096 (hard cap 4096)", 4096},
      {4096, 4096, "[startup] RLIMIT_NOFILE already adequate: soft=4096, hard=4096", 4096},
      {256, 20000, "[startup] RLIMIT_NOFILE raised: 256 -> 10240 (hard cap 20000)", 10240},
      {10239, 20000, "[startup] RLIMIT_NOFILE raised: 10239 -> 10240 (hard cap 20000)", 10240},
      {10240, 20000, "[startup] RLIMIT_NOFILE already adequate: soft=10240, hard=20000", 10240},
      {15000, 20000, "[startup] RLIMIT_NOFILE already adequate: soft=15000, hard=20000", 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
    EXPECT_EQ(raise_in_child(c.soft, c.hard), std::string(c.line) + "\nsoft=" + std::to_string(c.soft_after) + "\n");
  }
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sleeping child run from a copy of `sleep` named `name`, reaped as soon as it ends so that
// an ended one is gone, not a zombie.
class Sleeper {
 public:
  Sleeper(const fs::path& folder, const std::string& name, bool ignores_sigterm) {
    fs::create_directories(folder);
    const fs::path program = folder / name;
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ignores_sigterm) ::signal(SIGTERM, SIG_IGN);
      ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    reaper_ = std::thread([this] {
      ::waitpid(pid_, nullptr, 0);
      std::lock_guard lock(mutex_);
      ended_at_ = std::chrono::steady_clock::now();
    });
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Whether the child runs as `name` within 5 s.
  bool wait_for_exec(const std::string& name) const {
    const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (std::error_code error; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (fs::read_symlink(exe, error).filename() == name) return true;
    }
    return false;
  }
  // When the child ended, once it has been reaped.
  std::optional<std::chrono::steady_clock::time_point> ended_at() const {
    std::lock_guard lock(mutex_);
    return ended_at_;
  }

 private:
  pid_t pid_ = -1;
  mutable std::mutex mutex_;  // guards ended_at_
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  std::thread reaper_;
};

TEST(StaleService, a_stale_service_is_stopped_and_only_our_service_is_ever_signalled) {
  const StaleServiceTimings defaults;
  EXPECT_EQ(defaults.term_grace_steps, 20);
  EXPECT_EQ(defaults.term_grace_step, 250ms);
  EXPECT_EQ(defaults.kill_wait, 5s);

  const fs::path dir = fs::temp_directory_path() / ("csvst-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("CORVANE_SUPPORT_DIR", dir.c_str(), 1);
  const StaleServiceTimings quick{4, 50ms, 2s};
  struct Case {
    const char* name;
    const char* executable;
    bool ignores_sigterm;
    bool left_running;
  };
  const Case cases[] = {
      {"another program", "not-our-service", false, true},
      {"a service that ends on SIGTERM", "corvane-service", false, false},
      {"a service deaf to SIGTERM", "corvane-service", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper process(dir / "bin", c.executable, c.ignores_sigterm);
    ASSERT_TRUE(process.wait_for_exec(c.executable));
    std::ofstream(dir / "service.lock") << process.pid();
    const auto started = std::chrono::steady_clock::now();
    ensure_single_service_instance(quick);
    EXPECT_FALSE(fs::exists(dir / "service.lock"));
    EXPECT_EQ(daemon::process_alive(process.pid()), c.left_running);
    if (c.ignores_sigterm && !c.left_running) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!process.ended_at() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(process.ended_at());
      EXPECT_GE(*process.ended_at() - started, 4 * 50ms) << "SIGKILL before the grace was over";
    }
  }
  ::unsetenv("CORVANE_SUPPORT_DIR");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::service_start
