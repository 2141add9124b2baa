#pragma once
// The user's service manager, in place of launchd: one narrow interface (the agent file's
// path and text, load, unload, kickstart, stop, is-loaded) with three implementations: a
// systemd user unit for desktops, our own supervised launcher where no systemd user
// instance runs, and a recording fake for tests of exact call sequences.
//
// Restart policy, the same in both real managers: the service is restarted only after an
// unexpected end (killed by a signal, or a non-zero exit); an exit with status 0 or a stop
// through the manager stays down, so a replacement or hand-off never races a respawn.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::platform::service_manager {

struct AgentDefinition {
  std::string label;                   // names the unit: "<label>.service"
  std::filesystem::path program;       // the executable
  std::filesystem::path working_dir;
  std::filesystem::path log_path;      // standard output and error are appended here
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> arguments;  // given after the program
  bool restart_on_failure = true;      // restarted after an unexpected end
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::string_view kind() const = 0;
  virtual std::filesystem::path agent_file_path(std::string_view label) const = 0;
  virtual std::string agent_file_text(const AgentDefinition& agent) const = 0;
  // Loads the agent file and starts the service.
  virtual Status load(const std::filesystem::path& agent_file) = 0;
  // Stops the service and forgets the agent; never fails.
  virtual void unload(const std::filesystem::path& agent_file) = 0;
  // Starts the service now when it is not running.
  virtual Status kickstart(std::string_view label) = 0;
  // Stops the running service; it stays down until the next kickstart or load.
  virtual Status stop(std::string_view label) = 0;
  virtual bool is_loaded(std::string_view label) = 0;
};

// Systemd unit syntax: the value as one word of an Exec line ("\\", "\"", "%" and white
// space escaped) and as a plain setting value ("%" doubled).
std::string escape_exec_word(std::string_view value);
std::string escape_setting_value(std::string_view value);
// The unit's text for a agent (the same text the launcher reads).
std::string unit_text(const AgentDefinition& agent);
// The agent back from a unit's text; nothing when ExecStart is missing or malformed.
std::optional<AgentDefinition> parse_unit_text(std::string_view text);

// "$XDG_CONFIG_HOME/systemd/user", else "~/.config/systemd/user".
std::filesystem::path user_unit_dir();

// Runs a command line and answers its exit status (or the error starting it).
using CommandRunner = std::function<Result<int>(const std::vector<std::string>& argv)>;
Result<int> run_command(const std::vector<std::string>& argv);

std::unique_ptr<ServiceManager> make_systemd_user_manager(CommandRunner runner = run_command);
// `launcher_program`: the corvane-service-launcher executable.
std::unique_ptr<ServiceManager> make_supervised_launcher(std::filesystem::path launcher_program);

// What the platform offers: systemd when a user instance answers, else the launcher.
std::unique_ptr<ServiceManager> make_default_manager(std::filesystem::path launcher_program);

// The launcher's own files: its pid and its "stopped on purpose" mark, beside the unit.
std::filesystem::path launcher_pid_path(std::string_view label);

// Records every call; answers as told.
class RecordingServiceManager final : public ServiceManager {
 public:
  std::vector<std::string> calls;
  Status load_result;
  Status kickstart_result;
  bool loaded = false;

  std::string_view kind() const override { return "recording"; }
  std::filesystem::path agent_file_path(std::string_view label) const override;
  std::string agent_file_text(const AgentDefinition& agent) const override { return unit_text(agent); }
  Status load(const std::filesystem::path& agent_file) override;
  void unload(const std::filesystem::path& agent_file) override;
  Status kickstart(std::string_view label) override;
  Status stop(std::string_view label) override;
  bool is_loaded(std::string_view label) override;
};

}  // namespace corvane::platform::service_manager
