// The arms of the scan and source-scan library commands.

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "corvane-local/interactive.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/reads/interactive.hpp"
#include "local_library/scan_orchestration/scan_execution.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"
#include "local_library/scan_orchestration/scan_storage_stall_json.hpp"
#include "local_library/sources/sources.hpp"

namespace corvane::app::commands {

Result<std::any> decode_scan_sources_arg(const nlohmann::json& value) {
  auto sources = scan_orchestration::decode_scan_sources(value);
  if (!sources) return std::move(sources).error();
  return std::any(std::move(*sources));
}

void local_library_scan_sources(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core,
       sources = args.get<std::vector<scan_orchestration::ScanSource>>("sources")] {
        return as_reply(local_library::commands::execute_local_library_scan(core, sources, false));
      },
      lines_written_by_body());
}

void local_library_rescan_source(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(
      invocation,
      [core = invocation.context.library->core, id = args.get<std::string>("id"),
       scan_path = args.find<std::string>("scanPath")] {
        return as_reply(local_library::commands::local_library_rescan_source(core, id, scan_path));
      },
      lines_written_by_body());
}

void local_library_cancel_scan(CommandInvocation& invocation, const CommandArgs&) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  run_library_body(invocation, [core = invocation.context.library->core] {
    local_library::commands::local_library_cancel_scan(*core);
    return Result<LibraryReply>(LibraryReply());
  });
}

void local_library_force_retry_source(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [core = invocation.context.library->core, source_id = args.get<std::string>("sourceId")] {
        namespace stall = local_library::scan_storage_stall;
        const bool cleared = stall::clear_source_session_backoff(core->scan_stalls, source_id);
        return Result<LibraryReply>(LibraryReply(nlohmann::json{{"source_id", source_id},
                                                                {"backoff_cleared", cleared},
                                                                {"session_backoffs", stall::active_session_backoffs_json(core->scan_stalls)}}));
      },
      options);
}

void local_library_list_sources(CommandInvocation& invocation, const CommandArgs&) {
  run_library_body(invocation, [] {
    auto listed = sources::read_sources_json();
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    if (listed) {
      for (const auto& source : *listed) {
        nlohmann::ordered_json item;
        item["id"] = source.id;
        item["path"] = source.path;
        item["label"] = source.label;
        item["sourceType"] = "local";
        item["machineId"] = nullptr;
        item["status"] = source.status.empty() ? "online" : source.status;
        items.push_back(std::move(item));
      }
    }
    // The reply's own keys in ascending order; each listed record keeps its field order.
    nlohmann::ordered_json reply;
    reply["sources"] = std::move(items);
    reply["success"] = true;
    return Result<LibraryReply>(LibraryReply(reply));
  });
}

void local_library_set_interactive(CommandInvocation& invocation, const CommandArgs& args) {
  // Without a library there is no background work to hold back.
  if (invocation.context.library) {
    local::interactive::set_interactive_mode(local_library::interactive::interactive_mode(*invocation.context.library->core),
                                             args.get<bool>("active"));
  }
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
