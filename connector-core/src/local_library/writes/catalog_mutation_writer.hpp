#pragma once
// The writer for user mutations of the catalogue (remove or delete an album, clean up missing
// files): it latches the catalogue reset priority so that background writers park, waits until
// the engine's write connection is free and the background writers have drained, and takes the
// catalogue's writer turn under "catalog_mutation". The mutation then works on a writable
// connection of its own.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/writes/bounded_writer.hpp"
#include "local_library/writes/catalog_reset_priority.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::commands {

inline constexpr std::string_view kStillStartingError =
    R"({"code":"library_still_starting","message":"Library engine is still starting — reset queued and will run when ready"})";

// The one mutation slot of a program (its LibraryRuntime holds it): one user mutation at a
// time, each latching, draining and clearing the priority on its own.
struct CatalogMutationSlot {
  std::mutex mutex;
};

// Held from acquisition to the end of the mutation. Dropping it leaves the writer turn and
// clears the reset priority; a writer dropped without `complete()` logs that the priority was
// latched for a mutation that did not complete.
class CatalogMutationWriter {
 public:
  CatalogMutationWriter(CatalogMutationWriter&&) noexcept = default;
  CatalogMutationWriter& operator=(CatalogMutationWriter&&) = delete;
  CatalogMutationWriter(const CatalogMutationWriter&) = delete;
  CatalogMutationWriter& operator=(const CatalogMutationWriter&) = delete;
  ~CatalogMutationWriter();

  void complete() { latch_->complete(); }

 private:
  friend Result<CatalogMutationWriter> acquire_catalog_mutation_writer(local_core_adapter::LocalCoreHandle& core,
                                                                       CatalogMutationSlot& slot);
  CatalogMutationWriter(std::unique_lock<std::mutex> slot, local_core_adapter::LocalCoreHandle& core,
                        std::unique_ptr<catalog_reset_priority::ResetPriorityLatch> latch,
                        bounded_writer::WriteQueueGuard turn)
      : slot_(std::move(slot)), core_(&core), latch_(std::move(latch)), turn_(std::move(turn)) {}
  std::unique_lock<std::mutex> slot_;
  // Whose priority is cleared again.
  local_core_adapter::LocalCoreHandle* core_;
  std::unique_ptr<catalog_reset_priority::ResetPriorityLatch> latch_;
  std::optional<bounded_writer::WriteQueueGuard> turn_;
};

// Admitted once the catalogue of `core` is open or its write overlay laid, and the boot task no
// longer warms the engine; while the reset priority is latched, at once. Before that the reset
// is queued and the mutation refused with kStillStartingError.
Result<CatalogMutationWriter> acquire_catalog_mutation_writer(local_core_adapter::LocalCoreHandle& core,
                                                              CatalogMutationSlot& slot);
// While the reset priority is latched: the engine started and a writable connection without
// the gate's refusals; otherwise the ordinary writable connection.
Result<sqlite::Database> open_db_for_catalog_mutation(local_core_adapter::LocalCoreHandle& core);
// The writable catalogue connection behind the write gate of `core`, with the artist image columns.
Result<sqlite::Database> open_db(local_core_adapter::LocalCoreHandle& core);
// The engine of `core` is open for writing; a pending upgrade answers "library upgrade pending: ...".
Status ensure_local_core_ready(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::commands
