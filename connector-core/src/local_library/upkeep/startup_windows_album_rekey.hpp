#pragma once
// Once per engine start: the engine's start-up album identity repair as a task of the library's
// handle, with its progress published for the album wall and its outcome as one beacon per phase.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

namespace corvane::local {
class LocalLibrary;
}
namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::album_identity_repair_progress {

// Written only by the re-key; read lock-free by the album-wall payload.
extern std::atomic<std::uint32_t> ROWS_TOTAL;
extern std::atomic<std::uint32_t> ROWS_DONE;
extern std::atomic<std::uint32_t> ALBUMS_MERGED;
extern std::atomic<bool> ACTIVE;

}  // namespace corvane::local_library::album_identity_repair_progress

namespace corvane::startup_windows_album_rekey {

inline constexpr std::string_view kReason = "startup_windows_album_folder_rekey";

// The re-key as a task of `core`, on the engine `core` holds. A stop of the task ends it
// between rows: what was committed stays and the next start goes on from the catalogue.
void spawn(local_core_adapter::LocalCoreHandle& core);
void run(local_core_adapter::LocalCoreHandle& core, const std::stop_token& stop = {});
void emit_rekey_diagnostic(std::string_view phase, std::optional<std::uint32_t> rows_to_check,
                           std::optional<std::uint32_t> rows_rekeyed, std::optional<std::uint32_t> albums_merged,
                           std::optional<std::string_view> detail);
// Runs begun by `spawn` and runs that have ended (for waiting on the task).
std::uint64_t runs_spawned();
std::uint64_t runs_ended();

// After a scan: merges duplicate albums; when anything changed, sets `albums_merged` and runs
// the identity-repair finish under "post_scan_album_dedupe". An error is only logged.
void run_post_scan_album_dedupe(local_core_adapter::LocalCoreHandle& core, const local::LocalLibrary& engine,
                                std::uint32_t& albums_merged);
// After a tag-read progress report: the per-file timing profile of `session`, when the engine
// says one is due, as a log line and the "scan_per_file_profile" diagnostic event.
void emit_scan_per_file_profile_if_due(local::scanner::ScanSession& session) noexcept;

// The progress callable's body; a change is announced through `core`.
void record_progress(local_core_adapter::LocalCoreHandle& core, std::uint32_t rows_done, std::uint32_t rows_total,
                     std::uint32_t albums_merged);

}  // namespace corvane::startup_windows_album_rekey
