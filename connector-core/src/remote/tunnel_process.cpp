#include "remote/tunnel_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "common/utf8.hpp"
#include "logging/logging.hpp"
#include "remote/tunnel_client_locator.hpp"
#include "remote/tunnel_client_records.hpp"
#include "remote/tunnel_url.hpp"

extern char** environ;

namespace corvane::tunnel {
namespace {

constexpr std::string_view kTunnelTarget = "corvane_connector_core::tunnel";
constexpr std::size_t kReadBufferBytes = 8 * 1024;
// A client line longer than this ends the read like a broken pipe: no real line comes close.
constexpr std::size_t kLongestClientLine = 64 * 1024;

struct StartedClient {
  pid_t pid = -1;
  fs::UniqueFd stderr_read;
};

Result<StartedClient> start_client(const std::string& client, std::uint16_t port) {
  std::vector<std::string> arguments = {client, "tunnel", "--url", "http://127.0.0.1:" + std::to_string(port)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  fs::UniqueFd read_end(ends[0]);
  fs::UniqueFd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(std::strerror(spawned));
  return StartedClient{pid, std::move(read_end)};
}

bool is_error_line(std::string_view line) {
  return line.find("ERR") != std::string_view::npos || line.find("error") != std::string_view::npos ||
         line.find("failed") != std::string_view::npos;
}

void echo_client_line(std::string_view line, std::string_view domain_label) {
  if (is_error_line(line)) {
    CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] cloudflared: {}", line);
  } else if (line.find("INF") != std::string_view::npos ||
             (!domain_label.empty() && line.find(domain_label) != std::string_view::npos)) {
    CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] cloudflared: {}", line);
  }
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

void SteadyTunnelLoopWaits::pause(std::chrono::seconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
}

TunnelSupervisor::TunnelSupervisor(TunnelSupervisorOptions options)
    : options_(std::move(options)), waits_(options_.waits != nullptr ? *options_.waits : steady_waits_) {
  if (options_.quick_tunnel_domain.empty()) options_.quick_tunnel_domain = quick_tunnel_domain();
}

TunnelSupervisor::~TunnelSupervisor() { shutdown_tunnel(); }

bool TunnelSupervisor::spawn_tunnel(std::uint16_t port, std::shared_ptr<proxy::TunnelUrlHolder> url_cell,
                                    TunnelUrlCallback callback) {
  std::lock_guard lock(loop_mutex_);
  if (loop_active_.load()) return false;
  // A loop that ended on its own (no client found) is joined before the next one starts.
  if (loop_.joinable()) loop_.join();
  kill_stale_cloudflared();
  if (!url_cell) url_cell = std::make_shared<proxy::TunnelUrlHolder>();
  loop_active_.store(true);
  loop_ = std::jthread([this, port, url_cell = std::move(url_cell), callback = std::move(callback)](
                           std::stop_token stop) mutable {
    run_health_loop(stop, port, std::move(url_cell), std::move(callback));
    loop_active_.store(false);
  });
  return true;
}

void TunnelSupervisor::shutdown_tunnel() {
  std::lock_guard lock(loop_mutex_);
  if (!loop_.joinable()) return;
  loop_.request_stop();
  {
    auto held = process_cell_.lock();
    if (!held.was_poisoned() && held->has_value()) {
      const pid_t pid = **held;
      CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] shutting down cloudflared (pid={})", pid);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      remove_tunnel_client_record(static_cast<std::uint32_t>(pid));
      CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] cloudflared stopped");
      held->reset();
    }
  }
  loop_.join();
}

std::optional<pid_t> TunnelSupervisor::client_pid() {
  auto held = process_cell_.lock();
  if (held.was_poisoned()) return std::nullopt;
  return *held;
}

void TunnelSupervisor::run_health_loop(std::stop_token stop, std::uint16_t port,
                                       std::shared_ptr<proxy::TunnelUrlHolder> url_cell, TunnelUrlCallback callback) {
  std::chrono::seconds pause = kFirstTunnelPause;
  for (;;) {
    if (stop.stop_requested()) {
      CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] shutdown flag set — exiting health loop");
      return;
    }
    kill_stale_cloudflared();
    auto client = tunnel_cloudflared::find_cloudflared();
    if (!client) {
      CORVANE_LOG_ERROR(kTunnelTarget, "[Tunnel] {}", client.error().message);
      return;
    }
    CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] starting: {} tunnel --url http://127.0.0.1:{}", *client, port);
    auto started = start_client(*client, port);
    if (!started) {
      CORVANE_LOG_ERROR(kTunnelTarget, "[Tunnel] failed to spawn cloudflared: {}", started.error().message);
      if (stop.stop_requested()) return;
      const TunnelPauseStep step = pause_after_start_failure(pause);
      CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] retrying in {}s", step.wait.count());
      waits_.pause(step.wait, stop);
      pause = step.pause_after;
      continue;
    }
    const pid_t pid = started->pid;
    if (auto record = describe_started_client(static_cast<std::uint32_t>(pid))) {
      if (auto saved = save_tunnel_client_record(*record); !saved) {
        CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] failed to record cloudflared pid={}: {}", pid, saved.error().message);
      }
    }
    {
      auto held = process_cell_.lock();
      *held = pid;
    }
    // A stop that came between the start and the store found an empty cell: end the client here.
    if (stop.stop_requested()) ::kill(pid, SIGKILL);

    const TunnelRunSummary run = read_client_output(started->stderr_read.get(), stop, *url_cell, callback, pause);
    started->stderr_read = fs::UniqueFd();
    reap_client_in_cell(pid, stop.stop_requested());
    {
      auto url = url_cell->lock();
      if (!url.was_poisoned()) url->reset();
    }
    if (stop.stop_requested()) return;
    const TunnelPauseStep step = pause_after_run(pause, run);
    pause = step.pause_after;
    CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] restarting in {}s (backoff={}s)", step.wait.count(), pause.count());
    waits_.pause(step.wait, stop);
  }
}

TunnelRunSummary TunnelSupervisor::read_client_output(int stderr_fd, std::stop_token stop,
                                                      proxy::TunnelUrlHolder& url_cell,
                                                      const TunnelUrlCallback& callback, std::chrono::seconds& pause) {
  const std::string& domain = options_.quick_tunnel_domain;
  const std::string domain_label = domain.substr(0, domain.find('.'));
  TunnelRunSummary run;
  std::string pending;
  char buffer[kReadBufferBytes];
  const auto handle_line = [&](std::string_view line) {
    if (is_rate_limit_line(line)) {
      CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] cloudflared rate limited — backing off");
      run.rate_limited = true;
    }
    echo_client_line(line, domain_label);
    const auto url = extract_tunnel_url(line, domain);
    if (!url) return;
    CORVANE_LOG_INFO(kTunnelTarget, "[Tunnel] URL acquired");
    pause = kFirstTunnelPause;
    {
      auto cell = url_cell.lock();
      if (!cell.was_poisoned()) *cell = *url;
    }
    if (options_.announce) options_.announce(*url);
    if (callback) callback(*url);
    run.url_acquired = true;
  };
  for (;;) {
    // A short poll keeps a stop from waiting on a client that hands its pipe to a child.
    pollfd readable{stderr_fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, 250);
    if (stop.stop_requested()) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t got = ::read(stderr_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    bool failed = false;
    for (std::size_t line_end = pending.find('\n'); line_end != std::string::npos; line_end = pending.find('\n')) {
      std::string_view line(pending.data(), line_end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!utf8::is_valid_utf8(line)) {
        failed = true;
        break;
      }
      handle_line(line);
      pending.erase(0, line_end + 1);
    }
    if (failed || pending.size() > kLongestClientLine) break;
  }
  if (!pending.empty() && pending.size() <= kLongestClientLine && utf8::is_valid_utf8(pending)) handle_line(pending);
  return run;
}

void TunnelSupervisor::reap_client_in_cell(pid_t pid, bool kill_first) {
  auto held = process_cell_.lock();
  if (held.was_poisoned() || *held != pid) return;
  // On a stop the read ends before the client does; waiting on it here would hold the cell
  // that the stop needs.
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done == pid) {
    CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] cloudflared exited: {}", exit_status_text(status));
  } else {
    CORVANE_LOG_WARN(kTunnelTarget, "[Tunnel] cloudflared wait error: {}", std::strerror(errno));
  }
  remove_tunnel_client_record(static_cast<std::uint32_t>(pid));
  held->reset();
}

}  // namespace corvane::tunnel
