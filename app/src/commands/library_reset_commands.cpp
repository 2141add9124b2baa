// The three catalogue resets of the web view: each writes a wipe marker (or joins the reset in
// flight) and answers at once; the reset completes in the background and reports by events.

#include <nlohmann/json.hpp>

#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/writes/catalog_reset.hpp"

namespace corvane::app::commands {
namespace {

namespace reset = local_library::catalog_reset;
namespace marker = local_library::catalog_wipe_marker;

void marker_reset(CommandInvocation& invocation, std::string log_name, marker::WipeScope scope) {
  reset::EmitEvent emit;
  if (invocation.context.app) {
    emit = [app = *invocation.context.app](std::string_view event, const std::string& payload) {
      (void)app.emit(event, payload);
    };
  }
  if (!invocation.context.library) {
    invocation.answer.reject("library unavailable");
    return;
  }
  LibraryFrameOptions options;
  options.log_name = log_name;
  run_library_body(
      invocation,
      [core = invocation.context.library->core, resets = invocation.context.library->catalog_reset,
       emit = std::move(emit), log_name, scope = std::move(scope)]() -> Result<LibraryReply> {
        auto started = reset::reset_catalog_through_marker(core, resets, emit, log_name, scope);
        if (!started) return std::move(started).error();
        return LibraryReply(reset::to_json(*started));
      },
      options);
}

}  // namespace

void local_library_wipe_all(CommandInvocation& invocation, const CommandArgs&) {
  marker_reset(invocation, "local_library_wipe_all", marker::FullWipe{});
}

void local_library_reset_catalog(CommandInvocation& invocation, const CommandArgs&) {
  marker_reset(invocation, "local_library_wipe_all", marker::FullWipe{});
}

void local_library_remove_all(CommandInvocation& invocation, const CommandArgs&) {
  marker_reset(invocation, "local_library_remove_all", marker::RemoveAll{});
}

}  // namespace corvane::app::commands
