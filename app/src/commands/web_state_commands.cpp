// The page's stored preferences: setting one entry or many, reading them back, and the seed
// script's report of what it restored.
#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state_lock.hpp"
#include "state/web_state.hpp"

namespace corvane::app::commands {
void set_web_state_entry(CommandInvocation& invocation, const CommandArgs& args) {
  answer_status(invocation.answer, web_state::set_entry(args.get<std::string>("key"), args.get<std::string>("value")));
}

// An object of string members; the first member of another type rejects the whole call.
void set_web_state_entries(CommandInvocation& invocation, const CommandArgs& args) {
  answer_status(invocation.answer, web_state::set_entries(args.get<TextMap>("entries")));
}

void get_web_state_entries(CommandInvocation& invocation, const CommandArgs&) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, value] : web_state::load_file()) entries[key] = value;
  invocation.answer.resolve(entries);
}

void report_web_state_seed(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  invocation.context.state->part<web_state::SeedReportLog>().report(args.get<std::uint32_t>("keysRestored"),
                                                                    args.get<std::uint32_t>("keysSkipped"));
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
