#pragma once
// The process's one library engine handle: where the catalogue lives, opening it on first use
// (moving data out of the legacy folder, healing or rebuilding an unsound schema, falling back
// to a read-only catalogue), releasing it before the file is replaced, and telling the web view
// how the start went.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "corvane-local/config.hpp"
#include "corvane-local/library.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::local_core_adapter {

inline constexpr std::string_view kTarget = "corvane_connector_core::local_core_adapter";

using SharedLibrary = std::shared_ptr<const local::LocalLibrary>;

// Why a start failed or came up read-only. Serialised as {"error", "db_path", "recoverable"}.
struct LocalCoreInitFailure {
  std::string error;
  std::string db_path;
  bool recoverable = true;
  bool operator==(const LocalCoreInitFailure&) const = default;
};
std::string failure_json(const LocalCoreInitFailure& failure);

struct NotInitialized {};
struct Ready {
  SharedLibrary engine;
};
struct Degraded {
  SharedLibrary engine;
  LocalCoreInitFailure failure;
};
struct Failed {
  std::string error;
};
using LocalCoreState = std::variant<NotInitialized, Ready, Degraded, Failed>;

// The success of one initialisation: a writable engine, or a read-only one and why.
struct InitReady {
  SharedLibrary engine;
};
struct InitDegraded {
  SharedLibrary engine;
  std::string message;
};
using LocalCoreInitOutcome = std::variant<InitReady, InitDegraded>;

// ---- paths (decided anew from the data directory on every call) ----
std::filesystem::path local_core_root();
std::filesystem::path local_core_db_path();
std::filesystem::path local_core_artwork_dir();
std::filesystem::path legacy_local_core_dir();
std::filesystem::path sidecar_path(const std::filesystem::path& db_path, std::string_view suffix);
// Removes the catalogue's lock files (migration and scan) that name this process; a lock of
// another process stays. Done on a clean exit and before this process takes the catalogue over.
void remove_own_catalog_lock_files();

// ---- the state (of the engine handle `core`, which holds it) ----
using StateMutex = PoisonMutex<LocalCoreState>;
struct LocalCoreHandle;
// The held state, or "local-core state lock poisoned: " and the poisoned-lock text.
Result<StateMutex::Guard> lock_local_core_state(LocalCoreHandle& core);

// The engine of `core`, opened on first use.
Result<SharedLibrary> local_core(LocalCoreHandle& core);
// Nothing: ready. A failure record: degraded (read-only). An error: no engine.
Result<std::optional<LocalCoreInitFailure>> init_local_core_for_startup(LocalCoreHandle& core);
std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> init_local_core(LocalCoreHandle& core);
std::optional<std::string> local_core_init_failed_message(LocalCoreHandle& core);
// True while the held engine is the read-only one of a degraded start.
bool is_degraded(LocalCoreHandle& core);

// ---- events to the web view (through the event sink of `core`) ----
// The first sink stored stays; a later one is ignored.
void set_event_handle(LocalCoreHandle& core, std::shared_ptr<events::EventSink> sink);
// Null until the program's setup stored a sink.
events::EventSink* event_handle(LocalCoreHandle& core);
void emit_local_core_event(LocalCoreHandle& core, std::string_view name, const nlohmann::json& payload);
void emit_local_core_event_text(LocalCoreHandle& core, std::string_view name, std::string payload_json);
void report_init_failure(LocalCoreHandle& core, const LocalCoreInitFailure& failure);
void report_degraded_init(LocalCoreHandle& core, const LocalCoreInitFailure& failure);

// ---- files ----
Status copy_path_if_present(const std::filesystem::path& source, const std::filesystem::path& destination);
Status copy_dir_if_present(const std::filesystem::path& source, const std::filesystem::path& destination);
Status migrate_legacy_data(const std::filesystem::path& legacy_dir, const std::filesystem::path& root);
Status delete_database_sidecars(const std::filesystem::path& db_path);

// ---- opening and releasing ----
local::Config build_engine_config(const std::filesystem::path& db_path);
SharedLibrary post_open_folder_hygiene(SharedLibrary engine);
void release_catalog_db_handles(LocalCoreHandle& core);
// The release's effects other than the state, for a release inside a running initialisation
// (which already holds the state lock and whose state is already `NotInitialized`).
void release_catalog_side_state(LocalCoreHandle& core);

// ---- recovery ladder and rebuild ----
std::variant<LocalCoreInitOutcome, LocalCoreInitFailure> recover_from_open_failure(
    LocalCoreHandle& core, const std::filesystem::path& db_path, const local::Config& config,
    const std::string& failure_text);
Result<SharedLibrary> rebuild_fossil_catalog(LocalCoreHandle& core, const std::filesystem::path& db_path,
                                             const local::Config& config, std::string_view reason);
std::filesystem::path rebuild_temp_path(const std::filesystem::path& db_path);
std::filesystem::path fossil_path(const std::filesystem::path& db_path, std::string_view utc_stamp);

// ---- warm-up, retry, reset ----
void warm_local_core_init(LocalCoreHandle& core);
Status retry_local_core_init(LocalCoreHandle& core);
Status reset_local_database(LocalCoreHandle& core);

// ---- readiness and start-up upkeep ----
void signal_catalog_browse_ready(LocalCoreHandle& core);
void spawn_orphan_staged_tags_recovery(LocalCoreHandle& core);
// A stop asked during the sweep leaves out the artwork drain after it; one asked during the
// drain ends it between two jobs.
void run_orphan_staged_tags_recovery(LocalCoreHandle& core, std::string_view reason, const std::stop_token& stop = {});
void purge_orphan_enrichment_jobs_at_startup(LocalCoreHandle& core);

// For tests: forget every state of the process (handle state, event handle kept).
void reset_for_tests(LocalCoreHandle& core);

}  // namespace corvane::local_core_adapter
