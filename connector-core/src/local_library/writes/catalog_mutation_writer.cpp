#include "local_library/writes/catalog_mutation_writer.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane-local/io.hpp"
#include "logging/diagnostic_log.hpp"
#include "local_library/engine_handle/boot_library_machinery.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/engine_handle/connector_tables.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::string_view kCatalogMutationWriterTarget = "local_library::catalog_mutation";
constexpr auto kQuiescenceStep = std::chrono::milliseconds(100);
constexpr auto kQuiescenceReport = std::chrono::seconds(2);

bool admitted_without_priority(local_core_adapter::LocalCoreHandle& core) {
  if (core.boot_snapshot.machinery.load() == boot_library_machinery::kRunning) return false;
  if (catalog_init_gate::is_open(core)) return true;
  if (write_init_ok(core) || read_init_ok(core)) {
    catalog_init_gate::set_and_wake(core, catalog_init_gate::GateState::Ready);
    return true;
  }
  return false;
}

// Until nobody holds the engine's write connection, or its holder is itself a catalogue writer.
void wait_for_quiescence(local_core_adapter::LocalCoreHandle& core) {
  const auto started = std::chrono::steady_clock::now();
  auto report_from = started;
  while (true) {
    auto holder = local::io::write_mutex_holder_snapshot(*core.scan_session);
    if (!holder || holder->first.starts_with(bounded_writer::kHolderPrefix) ||
        holder->first.find(bounded_writer::kMutationLabel) != std::string::npos) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - report_from >= kQuiescenceReport) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
      const std::string holder_class = catalog_reset_priority::classify_contention_holder(core);
      CORVANE_LOG_INFO(kCatalogMutationWriterTarget, "[library] catalog reset quiescence waiting — holder={} waited_ms={}",
                       holder_class, waited);
      diagnostic_log::log("info", "library", "catalog_reset_quiescence_waiting",
                          nlohmann::json{{"holder", holder_class}, {"waited_ms", waited}});
      report_from = now;
    }
    std::this_thread::sleep_for(kQuiescenceStep);
  }
}

}  // namespace

CatalogMutationWriter::~CatalogMutationWriter() {
  if (!slot_.owns_lock()) return;  // moved from
  turn_.reset();
  latch_.reset();
  catalog_reset_priority::clear_catalog_reset_priority(*core_);
  slot_.unlock();
}

Result<CatalogMutationWriter> acquire_catalog_mutation_writer(local_core_adapter::LocalCoreHandle& core,
                                                              CatalogMutationSlot& slot) {
  namespace reset = catalog_reset_priority;
  std::unique_lock held(slot.mutex);
  if (!bounded_writer::reset_priority_latched(core) && !admitted_without_priority(core)) {
    reset::queue_pending_catalog_reset(core, 0);
    return Error(reset::library_still_starting_error());
  }
  // This mutation is the reset that was queued, if one was.
  reset::take_over_pending_catalog_reset(core);
  auto latch = std::make_unique<reset::ResetPriorityLatch>();
  // Whatever stops the mutation here lets the background writers go again.
  auto refuse = [&core](Error error) {
    reset::clear_catalog_reset_priority(core);
    return error;
  };
  wait_for_quiescence(core);
  if (Status drained = reset::drain_background_catalog_writers(core); !drained) return refuse(std::move(drained).error());
  auto turn = bounded_writer::WriteQueueGuard::acquire_inner(core, bounded_writer::kMutationLabel);
  if (!turn) return refuse(std::move(turn).error());
  return CatalogMutationWriter(std::move(held), core, std::move(latch), std::move(*turn));
}

Status ensure_local_core_ready(local_core_adapter::LocalCoreHandle& core) {
  auto started = local_core_adapter::init_local_core_for_startup(core);
  if (!started) return std::move(started).error();
  if (*started) return Error("library upgrade pending: " + (*started)->error);
  return {};
}

Result<sqlite::Database> open_db(local_core_adapter::LocalCoreHandle& core) {
  if (auto gate = ensure_library_write_initialized(core); !gate) return std::move(gate).error();
  auto db = library_sqlite::open_library_connection(false);
  if (!db) return std::move(db).error();
  if (auto columns = connector_tables::ensure_artist_image_columns(*db); !columns) return std::move(columns).error();
  return std::move(*db);
}

Result<sqlite::Database> open_db_for_catalog_mutation(local_core_adapter::LocalCoreHandle& core) {
  if (!local::io::catalog_reset_priority(*core.scan_session)) return open_db(core);
  if (auto ready = ensure_local_core_ready(core); !ready) return std::move(ready).error();
  auto db = library_sqlite::open_library_connection(false);
  if (!db) return std::move(db).error();
  if (auto columns = connector_tables::ensure_artist_image_columns(*db); !columns) return std::move(columns).error();
  local_core_adapter::signal_catalog_browse_ready(core);
  return std::move(*db);
}

}  // namespace corvane::local_library::commands
