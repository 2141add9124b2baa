#pragma once
// The command table: one row for each command of the web view's command surface, carrying its
// name, how it is answered, whether the shell's access list admits it for the main window, the
// arguments it takes and its body. The handler finds a row by name, decodes the arguments the
// row declares and hands them to the body.

#include <cstddef>
#include <span>
#include <string_view>

#include "command_args.hpp"
#include "command_invocation.hpp"

namespace corvane::app {

enum class CommandKind : std::uint8_t {
  // Answered before the handler returns, on the shell's IPC delivery thread.
  Sync,
  // Answered by a task on the async runtime.
  Async,
};

enum class Admission : std::uint8_t {
  Admitted,
  // Has a body, but the access list leaves it out: the page gets the "not allowed" rejection.
  LeftOut,
};

using CommandBody = void (*)(CommandInvocation& invocation, const CommandArgs& args);

struct Command {
  std::string_view name;
  CommandKind kind;
  Admission admission;
  ArgList args;
  CommandBody body;
};

inline constexpr std::size_t kMinCommandNameLength = 4;
inline constexpr std::size_t kMaxCommandNameLength = 43;

// Every command, one row each.
std::span<const Command> command_table();

// The row of `name`; nullptr when no command has that name.
const Command* find_command(std::string_view name);

// Names the shell's access list admits for the main window: every command except those its
// row leaves out, plus 8 names that no command answers.
bool command_admitted(std::string_view name);
std::size_t admitted_command_count();

}  // namespace corvane::app
