#pragma once
// The writer for user mutations of the catalogue (remove an album, clear a source, clean up
// missing files): it raises the catalogue reset priority so background writers park, waits
// until nobody else holds the engine's write connection and takes the one mutation slot.
// The mutation then works on a writable connection of its own.

#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local_library::commands {

inline constexpr std::string_view kStillStartingError =
    R"({"code":"library_still_starting","message":"Library engine is still starting — reset queued and will run when ready"})";

// The one mutation slot of a program (its LibraryRuntime holds it): one user mutation at a time.
struct CatalogMutationSlot {
  std::mutex mutex;
};

// Held from acquisition to the end of the mutation. Dropping it releases the slot and clears
// the reset priority; a writer dropped without `complete()` logs that the priority stayed
// latched for a failed mutation.
class CatalogMutationWriter {
 public:
  CatalogMutationWriter(CatalogMutationWriter&&) noexcept = default;
  CatalogMutationWriter& operator=(CatalogMutationWriter&&) = delete;
  CatalogMutationWriter(const CatalogMutationWriter&) = delete;
  CatalogMutationWriter& operator=(const CatalogMutationWriter&) = delete;
  ~CatalogMutationWriter();

  void complete() { completed_ = true; }

 private:
  friend Result<CatalogMutationWriter> acquire_catalog_mutation_writer(local_core_adapter::LocalCoreHandle& core,
                                                                       CatalogMutationSlot& slot);
  CatalogMutationWriter(std::unique_lock<std::mutex> slot, std::shared_ptr<local::scanner::ScanSession> session)
      : slot_(std::move(slot)), session_(std::move(session)) {}
  std::unique_lock<std::mutex> slot_;
  // Where the catalogue's engine flag is lowered again.
  std::shared_ptr<local::scanner::ScanSession> session_;
  bool completed_ = false;
};

// Admitted once the catalogue of `core` is open or its write overlay laid.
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
