#pragma once
// A real corvane-service run by a test: its own environment, its exit status, and one-line
// exchanges with its socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// "prepare_shutdown" releases the library engine before it answers (its tasks end, the wall's
// snapshot is written): on a loaded machine that takes longer than an ordinary query's limit.
inline constexpr std::chrono::seconds kShutdownReplyLimit{20};

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& data_dir, std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv_text{CORVANE_SERVICE_BINARY};
    for (auto& argument : arguments) argv_text.push_back(std::move(argument));
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setenv("CORVANE_SUPPORT_DIR", data_dir.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& argument : argv_text) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }
  void signal(int number) { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace corvane::testing
