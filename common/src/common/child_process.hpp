#pragma once
// Running a system command as a child process with a time limit: the argument list is passed
// as given (no shell), standard input is /dev/null and the output is discarded, and a child
// still running at the limit is killed.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::child_process {

struct Outcome {
  bool timed_out = false;  // killed at the limit
  // The exit status when the child exited on its own; nothing when a signal ended it.
  std::optional<int> exit_status;
  bool succeeded() const { return !timed_out && exit_status == 0; }
};

// Starts `argv` (argv[0] looked up on PATH) and waits at most `limit`. Fails only when the
// command cannot be started ("spawn <name>: <reason>").
Result<Outcome> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts `argv` (argv[0] a path) in a session of its own, reparented to init, with standard
// input, output and error on /dev/null and no descriptor of ours; `environment` is this
// process's environment with those variables set. Nothing waits for it. Fails when it cannot
// be started ("<reason>", the system's text).
Status spawn_detached(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

// Where `name` is found as an executable on PATH (`name` itself when it holds a "/").
std::optional<std::string> find_on_path(const std::string& name);
// Whether `name` is an executable found on PATH.
bool command_available(const std::string& name);

}  // namespace corvane::child_process
