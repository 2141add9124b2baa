#pragma once
// A peer program run as a child process for one test. The child is killed with SIGKILL when
// the thread that started it ends (PR_SET_PDEATHSIG), so a crashed or aborted test leaves no
// process behind; the destructor asks it to stop with SIGTERM and kills it after 3 seconds.
// Start and destroy it on the same thread (inside NetnsSandbox::run when it belongs there).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::testing {

class ChildProcess {
 public:
  // Runs `arguments[0]` with its standard output readable through read_line(), and with
  // `with_input` its standard input fed by write_line().
  explicit ChildProcess(std::vector<std::string> arguments, bool with_input = false) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    int input_ends[2] = {-1, -1};
    if (with_input && ::pipe2(input_ends, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent already ended
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      if (input_ends[0] >= 0) ::dup2(input_ends[0], STDIN_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    output_ = pipe_ends[0];
    if (input_ends[0] >= 0) ::close(input_ends[0]);
    input_ = input_ends[1];
    if (pid_ < 0) pid_ = -1;
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Ends the child at once with SIGKILL, as a crash or a power cut would: it says goodbye to
  // nobody.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Writes `line` and a line feed to the child's standard input; false when it has none.
  bool write_line(std::string_view line) {
    if (input_ < 0) return false;
    std::string text(line);
    text += '\n';
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // One line of the child's output without its line feed; what arrived when the limit passed
  // or the output ended.
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{output_, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      char c;
      if (::read(output_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
};

}  // namespace corvane::testing
