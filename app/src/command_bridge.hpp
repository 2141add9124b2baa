#pragma once
// Joins the shell's IPC bridge to the command handler: each invocation from the page becomes
// a command invocation with its context handles, and its answer goes back through the shell.

#include <memory>

#include "platform/shell.hpp"
#include "window_handlers.hpp"

namespace corvane::app {

platform::shell::CommandHandler make_shell_command_handler(std::shared_ptr<AppHandleCell> app);

}  // namespace corvane::app
