#include "local_library/engine_handle/library_write_init.hpp"

#include <atomic>
#include <thread>
#include <variant>

#include "common/poison_mutex.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "corvane-local/db/connection.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/connector_tables.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/writes/catalog_wipe_marker.hpp"

namespace corvane::local_library::commands {
namespace {

// Marks the initialisation as running on this thread for as long as it is in scope.
struct RunningOn {
  explicit RunningOn(std::atomic<std::thread::id>& slot) : slot(slot) { slot.store(std::this_thread::get_id()); }
  ~RunningOn() { slot.store(std::thread::id{}); }
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;
  std::atomic<std::thread::id>& slot;
};

}  // namespace

bool write_init_ok(const local_core_adapter::LocalCoreHandle& core) { return core.write_init.write_ok.load(); }
bool read_init_ok(const local_core_adapter::LocalCoreHandle& core) { return core.write_init.read_ok.load(); }

Status mark_library_read_degraded(local_core_adapter::LocalCoreHandle& core, std::string_view message) {
  auto guard = core.write_init.migration_pending.lock();
  if (guard.was_poisoned()) return Error("library migration state lock poisoned: " + std::string(kPoisonedLockText));
  *guard = std::string(message);
  return {};
}

std::optional<std::string> library_migration_pending_message(local_core_adapter::LocalCoreHandle& core) {
  auto guard = core.write_init.migration_pending.lock();
  if (guard.was_poisoned()) return std::nullopt;
  return *guard;
}

Status ensure_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  if (core.wipe_rebuild_active.load() || catalog_wipe_marker::wipe_marker_in_flight()) {
    return Error(std::string(kRebuildingError));
  }
  if (boot_library_machinery::boot_gate_refuses(core)) return Error(read_governance::library_busy_catalog_error(core));
  if (state.write_ok.load()) return {};
  if (auto pending = library_migration_pending_message(core)) return Error("library upgrade pending: " + *pending);
  auto guard = state.outcome.lock();
  if (guard.was_poisoned()) return Error("library write init lock poisoned: " + std::string(kPoisonedLockText));
  if (std::holds_alternative<WriteInitNotRun>(*guard)) {
    Status ran = [&] {
      const RunningOn running{state.running_on};
      return run_library_write_init(core);
    }();
    *guard = ran ? WriteInitOutcome{WriteInitSucceeded{}} : WriteInitOutcome{ran.error().message};
  }
  if (auto* failure = std::get_if<std::string>(&*guard)) return Error(*failure);
  state.write_ok.store(true);
  state.read_ok.store(true);
  local_core_adapter::signal_catalog_browse_ready(core);
  return {};
}

Status ensure_library_read_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  if (core.wipe_rebuild_active.load() || catalog_wipe_marker::wipe_marker_in_flight()) {
    return Error(std::string(kRebuildingError));
  }
  // While the boot task warms the engine and no snapshot can paint, a read waits for nothing:
  // the page is told to try again.
  if (boot_library_machinery::boot_gate_refuses(core)) return Error(read_governance::library_busy_catalog_error(core));
  if (state.read_ok.load() || state.write_ok.load()) return {};
  auto started = local_core_adapter::init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) {
    (void)mark_library_read_degraded(core, (*started)->error);
    state.read_ok.store(true);
    auto guard = state.outcome.lock();
    if (!guard.was_poisoned()) *guard = WriteInitOutcome{"library upgrade pending: " + (*started)->error};
    return {};
  }
  if (auto overlaid = finish_library_write_overlay(); !overlaid) return overlaid;
  {
    auto guard = state.outcome.lock();
    if (!guard.was_poisoned()) *guard = WriteInitOutcome{WriteInitSucceeded{}};
  }
  state.write_ok.store(true);
  state.read_ok.store(true);
  local_core_adapter::signal_catalog_browse_ready(core);
  return {};
}

void reset_library_write_initialized(local_core_adapter::LocalCoreHandle& core) {
  WriteInitState& state = core.write_init;
  state.write_ok.store(false);
  state.read_ok.store(false);
  {
    auto guard = state.migration_pending.lock();
    if (!guard.was_poisoned()) *guard = std::nullopt;
  }
  catalog_init_gate::set_quietly(core, catalog_init_gate::GateState::Pending);
  // Called from within the initialisation on its own thread (a rebuild while it opens): the
  // outcome is still "not run" and the initialisation records its own when the open returns.
  if (state.running_on.load() == std::this_thread::get_id()) return;
  auto guard = state.outcome.lock();
  if (!guard.was_poisoned()) *guard = WriteInitNotRun{};
}

Status run_library_write_init(local_core_adapter::LocalCoreHandle& core) {
  auto started = local_core_adapter::init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) return Error("library upgrade pending: " + (*started)->error);
  return finish_library_write_overlay();
}

Status finish_library_write_overlay() {
  auto opened = local::db::open_connection(local_core_adapter::local_core_db_path());
  if (!opened) return std::move(opened).error();
  return connector_tables::lay_and_migrate(*opened);
}

Status set_library_meta_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  auto ran = local::catalog::write_meta_value(db, key, value);
  if (!ran) return Error("library_meta upsert failed for " + std::string(key) + ": " + ran.error().message);
  return {};
}

}  // namespace corvane::local_library::commands
