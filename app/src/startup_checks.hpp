#pragma once
// One-shot looks at the machine right after the long-running tasks start: may the first
// library folder be read, and which sources are mounted. Each runs once, is awaited by nobody
// and reports only through the log, except a folder refused for lack of permission, which the
// page hears about.

#include <filesystem>
#include <string>
#include <vector>

#include "ipc/events.hpp"

namespace corvane::runtime {
class Runtime;
}
namespace corvane::permissions {
struct WarnedFolders;
}

namespace corvane::startup_checks {

inline constexpr std::string_view kTarget = "corvane_connector_core";
inline constexpr std::string_view kPermissionRequiredEvent = "fda-permission-required";

// The path of every source in the sources file; an unreadable file gives none.
std::vector<std::filesystem::path> read_library_source_paths();

// The "fda-permission-required" payload: {"error":"permission_denied","source_path":...},
// bytes of the path that are not UTF-8 replaced by U+FFFD.
std::string permission_required_payload(const std::filesystem::path& source_path);

// Probes the first source only, a failure warned about once in `warned`. Blocking (it opens
// the folder).
void run_disk_access_check(permissions::WarnedFolders& warned, events::EventSink& sink,
                           const std::vector<std::filesystem::path>& source_paths);

// Marks each source online or unmounted. Blocking.
void run_mount_status_refresh();

// Both checks on the runtime's blocking pool; the access check holds `warned` until it ran.
void start_startup_checks(runtime::Runtime& runtime, std::shared_ptr<permissions::WarnedFolders> warned,
                          std::shared_ptr<events::EventSink> sink, std::vector<std::filesystem::path> source_paths);

}  // namespace corvane::startup_checks
