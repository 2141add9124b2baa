#include <cstdint>
#include <memory>
#include <optional>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "common/runtime.hpp"
#include "local_library/library_runtime.hpp"
#include "supervision/escape_hatches_export.hpp"
#include "supervision/help_menu.hpp"

namespace corvane::app::commands {

void read_support_log_snippet(CommandInvocation& invocation, const CommandArgs& args) {
  Result<std::string> snippet = help_menu::read_support_log_snippet_inner(
      args.find<std::uint64_t>("maxBytes").value_or(help_menu::kDefaultSnippetBudgetBytes));
  if (!snippet) return invocation.answer.reject(snippet.error().message);
  invocation.answer.resolve(*snippet);
}

void export_logs_zip(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  if (!invocation.context.desktop_exports) return invocation.answer.reject("export unavailable");
  // The export reads and compresses files and waits for its own thread: never on an I/O thread.
  auto moved = std::make_shared<CommandInvocation>(std::move(invocation));
  moved->context.runtime->post_blocking(
      [moved] {
        Result<std::string> exported = moved->context.desktop_exports->export_logs_to_desktop_async(
            moved->context.app, moved->context.library->core->scan_fleet_metrics);
        if (!exported) return moved->answer.reject(exported.error().message);
        moved->answer.resolve(*exported);
      },
      "export_logs_zip");
}

void reveal_logs_in_finder(CommandInvocation& invocation, const CommandArgs&) {
  const Status revealed = help_menu::reveal_logs_inner();
  if (!revealed) return invocation.answer.reject(revealed.error().message);
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
