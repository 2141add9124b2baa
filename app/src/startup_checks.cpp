#include "startup_checks.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "local_library/sources/permissions.hpp"
#include "local_library/sources/source_health.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"

namespace corvane::startup_checks {

std::vector<std::filesystem::path> read_library_source_paths() {
  auto sources = sources::read_sources_json();
  if (!sources) return {};
  std::vector<std::filesystem::path> paths;
  paths.reserve(sources->size());
  for (const sources::LibrarySource& source : *sources) paths.emplace_back(source.path);
  return paths;
}

std::string permission_required_payload(const std::filesystem::path& source_path) {
  const nlohmann::json payload{{"error", "permission_denied"}, {"source_path", source_path.string()}};
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_disk_access_check(permissions::WarnedFolders& warned, events::EventSink& sink,
                           const std::vector<std::filesystem::path>& source_paths) {
  if (source_paths.empty()) {
    CORVANE_LOG_INFO(kTarget, "[FDA] startup check passed \u2014 file access OK");
    return;
  }
  const std::filesystem::path& first = source_paths.front();
  source_health::IoError error;
  if (source_health::check_directory_access(warned, first.string(), &error)) {
    CORVANE_LOG_INFO(kTarget, "[FDA] startup check passed \u2014 file access OK");
    return;
  }
  const auto access = permissions::AccessError::from(std::error_code(error.code, std::system_category()));
  switch (access.kind) {
    case permissions::AccessError::Kind::PermissionDenied:
      CORVANE_LOG_WARN(kTarget, "[FDA] startup check FAILED \u2014 permission denied, emitting fda-permission-required");
      sink.emit(kPermissionRequiredEvent, permission_required_payload(first));
      return;
    case permissions::AccessError::Kind::NotFound:
      CORVANE_LOG_INFO(kTarget, "[FDA] source path not found at startup, may be unmounted: {}", first.string());
      return;
    case permissions::AccessError::Kind::Other:
      CORVANE_LOG_WARN(kTarget, "[FDA] startup check error: {}", error.text);
      return;
  }
}

void run_mount_status_refresh() {
  std::optional<Result<std::uint32_t>> changed;
  try {
    changed.emplace(sources::refresh_source_mount_status());
  } catch (const std::exception& failure) {
    CORVANE_LOG_WARN(kTarget, "[Sources] startup prune task failed: {}", failure.what());
    return;
  }
  if (!*changed) {
    CORVANE_LOG_WARN(kTarget, "[Sources] startup prune failed: {}", changed->error().message);
    return;
  }
  if (**changed > 0) {
    CORVANE_LOG_INFO(kTarget, "[Sources] startup mount status refresh updated {} source(s)", **changed);
  }
}

void start_startup_checks(runtime::Runtime& runtime, std::shared_ptr<permissions::WarnedFolders> warned,
                          std::shared_ptr<events::EventSink> sink, std::vector<std::filesystem::path> source_paths) {
  runtime.post_blocking(
      [warned = std::move(warned), sink = std::move(sink), source_paths = std::move(source_paths)] {
        run_disk_access_check(*warned, *sink, source_paths);
      },
      "startup-disk-access-check");
  runtime.post_blocking([] { run_mount_status_refresh(); }, "startup-mount-status-refresh");
}

}  // namespace corvane::startup_checks
