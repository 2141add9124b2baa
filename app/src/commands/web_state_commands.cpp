// The page's stored preferences: setting one entry or many, reading them back, and the seed
// script's report of what it restored.
#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "state/app_state_lock.hpp"
#include "state/web_state.hpp"

namespace corvane::app::commands {
namespace {

// An object of string members; the first member of another type rejects the whole call.
Result<web_state::Entries> entries_arg(const CommandInvocation& invocation) {
  Result<nlohmann::json> given = required_arg<nlohmann::json>(invocation, "entries");
  if (!given) return std::move(given).error();
  if (!given->is_object()) {
    return Error(invalid_args_text("entries", invocation.name,
                                   "invalid type: " + std::string(given->is_array() ? "sequence" : given->type_name()) +
                                       ", expected a map"));
  }
  web_state::Entries entries;
  for (const auto& [key, value] : given->items()) {
    Result<std::string> text = convert_arg<std::string>(value);
    if (!text) return Error(invalid_args_text("entries", invocation.name, text.error().message));
    entries.emplace(key, std::move(*text));
  }
  return entries;
}

}  // namespace

void set_web_state_entry(CommandInvocation& invocation) {
  std::string key;
  std::string value;
  ArgReader args(invocation);
  args.required("key", key).required("value", value);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  answer_status(invocation.answer, web_state::set_entry(key, value));
}

void set_web_state_entries(CommandInvocation& invocation) {
  auto entries = entries_arg(invocation);
  if (!entries) return invocation.answer.reject(entries.error().message);
  answer_status(invocation.answer, web_state::set_entries(*entries));
}

void get_web_state_entries(CommandInvocation& invocation) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, value] : web_state::load_file()) entries[key] = value;
  invocation.answer.resolve(entries);
}

void report_web_state_seed(CommandInvocation& invocation) {
  std::uint32_t restored = 0;
  std::uint32_t skipped = 0;
  ArgReader args(invocation);
  args.required("keysRestored", restored).required("keysSkipped", skipped);
  if (args.error()) return invocation.answer.reject(args.error()->message);
  if (!invocation.context.state) return invocation.answer.reject(kNoStateText);
  invocation.context.state->part<web_state::SeedReportLog>().report(restored, skipped);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
