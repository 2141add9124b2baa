#pragma once
// The one command handler of the web view: finds a command's row by name, decodes the arguments
// the row declares, runs its body and tells the caller whether the name was known.

#include <string>
#include <string_view>

#include "command_invocation.hpp"
#include "command_table.hpp"

namespace corvane::app {

// Decodes the arguments `command`'s row declares and runs its body on the calling thread; the
// first argument that fails answers the call instead.
void run_command_body(const Command& command, CommandInvocation& invocation);

// True when the name is a command of the table: its handler then owns the answer. False
// otherwise; the invocation is then released unanswered.
bool invoke_handler(CommandInvocation invocation);

// What the shell does with one invocation from an admitted origin: the access list refuses
// names it does not admit ("Command <name> not allowed by ACL"); an admitted name counts as
// pipe activity and goes to `invoke_handler`; a name it does not handle is rejected with
// "Command <name> not found".
void route_command(std::string name, std::string_view args_json, AnswerChannel answer,
                   CommandContext context);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

}  // namespace corvane::app
