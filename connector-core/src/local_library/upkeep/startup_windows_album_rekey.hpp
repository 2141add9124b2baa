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

// The re-key's progress, kept by the library's handle: written only by the re-key, read
// lock-free by the album-wall payload; and the runs begun and ended, for waiting on the task.
struct Progress {
  std::atomic<std::uint32_t> rows_total{0};
  std::atomic<std::uint32_t> rows_done{0};
  std::atomic<std::uint32_t> albums_merged{0};
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> runs_spawned{0};
  std::atomic<std::uint64_t> runs_ended{0};
};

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
// Whether every run `spawn` began on `core` has ended.
bool runs_all_ended(const local_core_adapter::LocalCoreHandle& core);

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
