// corvane-service-launcher: keeps the background service running where no systemd user
// instance exists. Started detached by the service manager, it reads the unit file, starts
// the service, and starts it again after an unexpected end (a signal, a non-zero exit), with
// a pause when it keeps crashing. An exit with status 0 ends the launcher too; SIGTERM stops
// the service and then the launcher. One launcher per unit, held by a lock on its pid file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_manager.hpp"

namespace {

namespace sm = corvane::platform::service_manager;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 5;
constexpr std::chrono::seconds kBurstWindow{30};
constexpr std::chrono::seconds kThrottlePause{10};
constexpr std::chrono::milliseconds kRestartDelay{200};

volatile sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) { g_stop_requested = 1; }

std::optional<sm::AgentDefinition> read_unit(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return sm::parse_unit_text(text.str());
}

pid_t start_service(const sm::AgentDefinition& agent) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ::dup2(null_fd, STDIN_FILENO);
  if (!agent.log_path.empty()) {
    const int log = ::open(agent.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
  }
  if (!agent.working_dir.empty()) (void)::chdir(agent.working_dir.c_str());
  for (const auto& [key, value] : agent.environment) ::setenv(key.c_str(), value.c_str(), 1);
  const std::string program = agent.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : agent.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "corvane-service-launcher: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const char* unit = nullptr;
  const char* label = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--unit") == 0) unit = argv[++i];
    else if (std::strcmp(argv[i], "--label") == 0) label = argv[++i];
  }
  if (!unit || !label) {
    std::fprintf(stderr, "usage: corvane-service-launcher --unit <file> --label <label>\n");
    return 2;
  }
  const auto pid_path = sm::launcher_pid_path(label);
  std::error_code error;
  std::filesystem::create_directories(pid_path.parent_path(), error);
  const int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock hold {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  // A record lock: not inherited by the service, and readable by others without taking it.
  if (pid_fd < 0 || ::fcntl(pid_fd, F_SETLK, &hold) != 0) return 0;  // another launcher runs
  const std::string pid_text = std::to_string(::getpid());
  (void)::ftruncate(pid_fd, 0);
  (void)::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0);

  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  std::deque<Clock::time_point> recent_starts;
  while (!g_stop_requested) {
    const auto agent = read_unit(unit);
    if (!agent) {
      std::fprintf(stderr, "corvane-service-launcher: unreadable unit %s\n", unit);
      break;
    }
    const auto now = Clock::now();
    while (!recent_starts.empty() && now - recent_starts.front() > kBurstWindow) recent_starts.pop_front();
    if (static_cast<int>(recent_starts.size()) >= kBurst) {
      std::fprintf(stderr, "corvane-service-launcher: %d starts within %llds \u2014 pausing\n", kBurst,
                   static_cast<long long>(kBurstWindow.count()));
      const auto resume = Clock::now() + kThrottlePause;
      while (!g_stop_requested && Clock::now() < resume) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      recent_starts.clear();
      continue;
    }
    recent_starts.push_back(now);
    const pid_t service = start_service(*agent);
    if (service < 0) break;
    int status = 0;
    bool forwarded = false;
    // Polled, so that a stop request arriving at any moment is passed on.
    while (true) {
      if (g_stop_requested && !forwarded) {
        ::kill(service, SIGTERM);
        forwarded = true;
      }
      const pid_t done = ::waitpid(service, &status, WNOHANG);
      if (done == service || (done < 0 && errno != EINTR)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (g_stop_requested) break;
    const bool unexpected = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    if (!unexpected || !agent->restart_on_failure) break;  // exit 0: the service meant to stop
    std::this_thread::sleep_for(kRestartDelay);
  }
  ::unlink(pid_path.c_str());
  return 0;
}
