// The page's own folder scan: `scan_library` streams progress and track batches as events and
// answers the summary; `cancel_scan` stops it. The library engine's scans are apart from these.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/library_command_frame.hpp"
#include "common/runtime.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/scan_orchestration/scan_records.hpp"
#include "local_library/folder_scanner/scan_library_command.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "state/auth_token.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kFolderScanCommandsTarget = "corvane_connector::commands::scan";

// `sources`, else the older `paths`: a list of `paths` is looked at only when no `sources` is given.
Result<std::vector<scan_orchestration::ScanSource>> sources_argument(const CommandInvocation& invocation,
                                                                     const CommandArgs& args) {
  if (auto sources = args.find<std::vector<scan_orchestration::ScanSource>>("sources")) return std::move(*sources);
  const auto paths = args.find<nlohmann::json>("paths");
  if (!paths) return Error("scan_library requires either 'sources' or 'paths'");
  auto list = convert_arg<std::vector<std::string>>(*paths);
  if (!list) return Error(invalid_args_text("paths", invocation.name, list.error().message));
  CORVANE_LOG_WARN(kFolderScanCommandsTarget, "[scan_library] legacy paths format — generating placeholder source IDs");
  return folder_scanner::placeholder_sources(*list);
}

}  // namespace

void scan_library(CommandInvocation& invocation, const CommandArgs& args) {
  auto sources = sources_argument(invocation, args);
  if (!sources) return invocation.answer.reject(sources.error().message);
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  std::optional<platform::shell::AppHandle> app = invocation.context.app;
  std::shared_ptr<runtime::Runtime> runtime = invocation.context.runtime;
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [sources = std::move(*sources), app, runtime,
       warned = invocation.context.library->core->warned_folders,
       cancel = invocation.context.library->core->folder_scan_cancel]() -> Result<LibraryReply> {
        if (!app) return Error("failed to resolve app data dir: no application handle");
        const auto token = tunnel::load_auth_token();
        const std::string origin = backend_origin::api_origin();
        // The covers the scan finds go to the cover cache, whose keys its records carry.
        const folder_scanner::CoverCacheStore covers;
        scan_orchestration::ScanSummary summary = folder_scanner::run_scan_library(
            warned, *cancel, sources, app->data_dir(), token, origin, covers,
            [app](const scan_orchestration::ScanProgress& progress) {
              (void)app->emit("scan-progress", scan_orchestration::to_json_text(progress));
            },
            [app](const std::vector<scan_orchestration::ScannedTrack>& batch) {
              (void)app->emit("scan-batch", scan_orchestration::to_json_text(batch));
            });
        if (!summary.seen_paths_by_source.empty() && runtime) {
          runtime->post_blocking(
              [app, seen = summary.seen_paths_by_source, skipped = summary.skipped_sources, token, origin] {
                folder_scanner::post_scan_reconcile(seen, skipped, token, origin, [app](const std::string& verdict) {
                  (void)app->emit("library://reconcile-result", verdict);
                });
              },
              "post_scan_reconcile");
        }
        return LibraryReply::from_json_text(scan_orchestration::scan_summary_json(summary));
      },
      options);
}

void cancel_scan(CommandInvocation& invocation, const CommandArgs&) {
  // Without a library no folder scan runs.
  if (invocation.context.library) invocation.context.library->core->folder_scan_cancel->request();
  CORVANE_LOG_INFO(kFolderScanCommandsTarget, "[Scanner] cancellation requested");
  invocation.answer.resolve(nullptr);
}

}  // namespace corvane::app::commands
