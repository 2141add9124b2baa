#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/child_process.hpp"
#include "common/fs.hpp"

extern char** environ;

namespace corvane::platform::service_manager {
namespace {

std::string unit_name(std::string_view label) { return std::string(label) + ".service"; }

std::string unescape_setting(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    out.push_back(value[i]);
  }
  return out;
}

// The first word of an Exec line or a quoted Environment value: quotes, backslash escapes, "%%"
// and "$$".
std::optional<std::string> read_quoted_word(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const bool quoted = i < text.size() && text[i] == '"';
  if (quoted) ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '"') return out;
    if (!quoted && c == ' ') return out;
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if ((c == '%' || c == '$') && i + 1 < text.size() && text[i + 1] == c) {
      out.push_back(c);
      ++i;
    } else {
      out.push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  return out;
}

// Every word of an Exec line.
std::optional<std::vector<std::string>> read_exec_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) return words;
    std::string word;
    const bool quoted = text[i] == '"';
    if (quoted) ++i;
    bool closed = !quoted;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted && c == '"') {
        closed = true;
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      if (c == '\\' && i + 1 < text.size()) {
        word.push_back(text[++i]);
      } else if ((c == '%' || c == '$') && i + 1 < text.size() && text[i + 1] == c) {
        word.push_back(c);
        ++i;
      } else {
        word.push_back(c);
      }
    }
    if (!closed) return std::nullopt;
    words.push_back(std::move(word));
  }
}

class SystemdUserManager final : public ServiceManager {
 public:
  explicit SystemdUserManager(CommandRunner runner) : runner_(std::move(runner)) {}
  std::string_view kind() const override { return "systemd"; }
  std::filesystem::path agent_file_path(std::string_view label) const override {
    return user_unit_dir() / unit_name(label);
  }
  std::string agent_file_text(const AgentDefinition& agent) const override { return unit_text(agent); }

  Status load(const std::filesystem::path& agent_file) override {
    (void)systemctl({"daemon-reload"});
    const std::string unit = agent_file.filename().string();
    auto status = systemctl({"enable", "--now", unit});
    if (!status) return std::move(status).error();
    if (status.value() != 0) return fail("systemctl --user enable --now " + unit + " exited " + std::to_string(status.value()));
    return {};
  }
  void unload(const std::filesystem::path& agent_file) override {
    (void)systemctl({"disable", "--now", agent_file.filename().string()});
    (void)systemctl({"daemon-reload"});
  }
  Status kickstart(std::string_view label) override { return checked({"start", unit_name(label)}); }
  Status stop(std::string_view label) override { return checked({"stop", unit_name(label)}); }
  bool is_loaded(std::string_view label) override {
    auto status = systemctl({"is-active", "--quiet", unit_name(label)});
    return status && status.value() == 0;
  }

 private:
  Result<int> systemctl(std::vector<std::string> words) {
    std::vector<std::string> argv{"systemctl", "--user"};
    for (auto& word : words) argv.push_back(std::move(word));
    return runner_(argv);
  }
  Status checked(std::vector<std::string> words) {
    const std::string what = "systemctl --user " + words.front();
    auto status = systemctl(std::move(words));
    if (!status) return std::move(status).error();
    if (status.value() != 0) return fail(what + " exited " + std::to_string(status.value()));
    return {};
  }
  CommandRunner runner_;
};

class SupervisedLauncher final : public ServiceManager {
 public:
  explicit SupervisedLauncher(std::filesystem::path program) : program_(std::move(program)) {}
  std::string_view kind() const override { return "launcher"; }
  std::filesystem::path agent_file_path(std::string_view label) const override {
    return user_unit_dir() / unit_name(label);
  }
  std::string agent_file_text(const AgentDefinition& agent) const override { return unit_text(agent); }

  Status load(const std::filesystem::path& agent_file) override {
    const std::string label = agent_file.stem().string();
    if (launcher_pid(label)) return {};
    return start_launcher(label);
  }
  void unload(const std::filesystem::path& agent_file) override { (void)stop(agent_file.stem().string()); }
  Status kickstart(std::string_view label) override {
    if (launcher_pid(label)) return {};
    return start_launcher(label);
  }
  Status stop(std::string_view label) override {
    const auto pid = launcher_pid(label);
    if (!pid) return {};
    ::kill(*pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!launcher_pid(label)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("service launcher did not stop within 15 s");
  }
  bool is_loaded(std::string_view label) override { return launcher_pid(label).has_value(); }

 private:
  // The launcher holds a write lock on its pid file while it runs. Asked without taking the
  // lock, so that a look never makes a starting launcher think another one runs.
  static std::optional<pid_t> launcher_pid(std::string_view label) {
    fs::UniqueFd fd(::open(launcher_pid_path(label).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
    return probe.l_pid;
  }
  Status start_launcher(std::string_view label_text) {
    const std::string label(label_text);
    std::error_code error;
    if (!std::filesystem::is_regular_file(program_, error)) {
      return fail("service launcher not found: " + program_.string());
    }
    const auto unit = agent_file_path(label);
    // Detached: a new session, reparented to init, no descriptor of ours.
    if (Status spawned = child_process::spawn_detached({program_.string(), "--unit", unit.string(), "--label", label});
        !spawned) {
      return fail("spawn service launcher: " + spawned.error().message);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (launcher_pid(label)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("service launcher did not start");
  }
  std::filesystem::path program_;
};

}  // namespace

std::string escape_exec_word(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%' || c == '$') out.push_back(c);
    if (c == '\n') continue;
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string escape_setting_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\n') continue;
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string unit_text(const AgentDefinition& agent) {
  std::string text;
  text += "[Unit]\nDescription=Corvane background service (" + escape_setting_value(agent.label) + ")\n";
  text += "StartLimitIntervalSec=30\nStartLimitBurst=5\n\n[Service]\nType=simple\n";
  text += "ExecStart=" + escape_exec_word(agent.program.string());
  for (const auto& argument : agent.arguments) text += " " + escape_exec_word(argument);
  text += "\n";
  text += "WorkingDirectory=" + escape_setting_value(agent.working_dir.string()) + "\n";
  for (const auto& [key, value] : agent.environment) {
    text += "Environment=" + escape_exec_word(key + "=" + value) + "\n";
  }
  text += agent.restart_on_failure ? "Restart=on-failure\nRestartSec=1\n" : "Restart=no\n";
  text += "StandardOutput=append:" + escape_setting_value(agent.log_path.string()) + "\n";
  text += "StandardError=append:" + escape_setting_value(agent.log_path.string()) + "\n";
  text += "\n[Install]\nWantedBy=default.target\n";
  return text;
}

std::optional<AgentDefinition> parse_unit_text(std::string_view text) {
  AgentDefinition agent;
  bool has_program = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "ExecStart") {
      auto words = read_exec_words(value);
      if (!words || words->empty() || words->front().empty()) return std::nullopt;
      agent.program = words->front();
      agent.arguments.assign(words->begin() + 1, words->end());
      has_program = true;
    } else if (key == "Restart") {
      agent.restart_on_failure = value != "no";
    } else if (key == "WorkingDirectory") {
      agent.working_dir = unescape_setting(value);
    } else if (key == "StandardOutput" && value.starts_with("append:")) {
      agent.log_path = unescape_setting(value.substr(7));
    } else if (key == "Environment") {
      auto pair = read_quoted_word(value);
      if (!pair) continue;
      const auto split = pair->find('=');
      if (split != std::string::npos) agent.environment.emplace_back(pair->substr(0, split), pair->substr(split + 1));
    } else if (key == "Description") {
      const auto open = value.rfind('(');
      if (open != std::string_view::npos && value.ends_with(")")) {
        agent.label = unescape_setting(value.substr(open + 1, value.size() - open - 2));
      }
    }
  }
  if (!has_program) return std::nullopt;
  return agent;
}

std::filesystem::path user_unit_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return std::filesystem::path(config) / "systemd" / "user";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : ".") / ".config" / "systemd" / "user";
}

std::filesystem::path launcher_pid_path(std::string_view label) {
  return user_unit_dir() / (std::string(label) + ".launcher.pid");
}

Result<int> run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("failed to run " + argv.front() + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<ServiceManager> make_systemd_user_manager(CommandRunner runner) {
  return std::make_unique<SystemdUserManager>(std::move(runner));
}

std::unique_ptr<ServiceManager> make_supervised_launcher(std::filesystem::path launcher_program) {
  return std::make_unique<SupervisedLauncher>(std::move(launcher_program));
}

std::unique_ptr<ServiceManager> make_default_manager(std::filesystem::path launcher_program) {
  auto answer = run_command({"systemctl", "--user", "is-system-running"});
  // Any answer but "cannot reach the user manager" (and a missing systemctl) means systemd.
  if (answer && answer.value() != 127 && answer.value() <= 4) {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    if (runtime_dir && std::filesystem::exists(std::filesystem::path(runtime_dir) / "systemd", error)) {
      return make_systemd_user_manager();
    }
  }
  return make_supervised_launcher(std::move(launcher_program));
}

std::filesystem::path RecordingServiceManager::agent_file_path(std::string_view label) const {
  return user_unit_dir() / unit_name(label);
}
Status RecordingServiceManager::load(const std::filesystem::path& agent_file) {
  calls.push_back("load " + agent_file.filename().string());
  if (load_result) loaded = true;
  return load_result;
}
void RecordingServiceManager::unload(const std::filesystem::path& agent_file) {
  calls.push_back("unload " + agent_file.filename().string());
  loaded = false;
}
Status RecordingServiceManager::kickstart(std::string_view label) {
  calls.push_back("kickstart " + std::string(label));
  return kickstart_result;
}
Status RecordingServiceManager::stop(std::string_view label) {
  calls.push_back("stop " + std::string(label));
  return {};
}
bool RecordingServiceManager::is_loaded(std::string_view label) {
  calls.push_back("is_loaded " + std::string(label));
  return loaded;
}

}  // namespace corvane::platform::service_manager
