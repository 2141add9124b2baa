#pragma once
// The write gate of the library catalogue and the one-time write initialisation of the
// process, which lays the connector's own tables beside the engine's (connector_tables.hpp).

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

inline constexpr std::string_view kRebuildingError =
    R"({"code":"library_rebuilding","message":"Rebuilding library","scan_active":false})";

struct WriteInitNotRun {};
struct WriteInitSucceeded {};
// Not run yet, laid, or the failure text every later writer is refused with.
using WriteInitOutcome = std::variant<WriteInitNotRun, WriteInitSucceeded, std::string>;

// How far the write overlay of the held engine got; the engine handle holds it, so a release
// of the engine forgets it.
struct WriteInitState {
  std::atomic<bool> write_ok{false};
  std::atomic<bool> read_ok{false};
  // Held while the initialisation runs, so that concurrent writers wait for its outcome.
  PoisonMutex<WriteInitOutcome> outcome{WriteInitOutcome{WriteInitNotRun{}}};
  // The thread running the initialisation under `outcome`'s lock, while it runs. An open that
  // ends in a catalogue rebuild releases the engine's side state on that thread, this state
  // among it: that reset must not take the lock its own thread holds.
  std::atomic<std::thread::id> running_on{};
  // Set while a catalogue upgrade is pending: the message the read-only gate refuses with.
  PoisonMutex<std::optional<std::string>> migration_pending;
};

// The write and read gates of the engine handle `core`, whose write overlay state they keep.
Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core);
// The read gate: refuses while the catalogue is wiped or rebuilt, otherwise starts the engine
// once (a read-only engine still lets reads through) and lays the write overlay.
Status ensure_library_read_initialized(local_core_adapter::LocalCoreHandle& core);
void reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core);
Status run_library_write_init(local_core_adapter::LocalCoreHandle& core);
// Opens the catalogue and lays and migrates the connector's tables in it.
Status finish_library_write_overlay();
Status set_library_meta_value(sqlite::Database& db, std::string_view key, std::string_view value);

// Read-only mode while a catalogue upgrade is pending: the message the gate refuses with.
Status mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core, std::string_view message);
std::optional<std::string> library_migration_pending_message(local_core_adapter::LocalCoreHandle& core);

bool write_init_ok(const local_core_adapter::LocalCoreHandle& core);
bool read_init_ok(const local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
