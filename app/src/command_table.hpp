#pragma once
// The names the web view may call: the commands the application has (161 once every body
// exists) and the shell's command access list.

#include <span>
#include <string_view>

namespace corvane::app {

// Every command of the application's command surface, handled or not yet.
std::span<const std::string_view> all_command_names();

// Names the shell's access list admits for the main window: every command except the 13 the
// list leaves out, plus 8 names that no command answers.
bool command_admitted(std::string_view name);
std::size_t admitted_command_count();

}  // namespace corvane::app
