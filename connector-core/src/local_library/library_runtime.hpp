#pragma once
// What one program keeps of its local library in memory for its life. The program builds one
// and hands it to the library work that reads or changes it, so a test builds its own.

#include <atomic>
#include <memory>

#include "local_library/commands/album_wall_order.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_flights.hpp"
#include "local_library/sources/pending_access_checks.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"
#include "local_library/writes/catalog_reset.hpp"

namespace corvane::local_library {

struct LibraryRuntime {
  // The directory checks still running; a check left after its limit holds this record.
  std::shared_ptr<source_health::PendingAccessChecks> access_checks =
      std::make_shared<source_health::PendingAccessChecks>();
  // The catalogue reset in flight; its completion thread holds this record.
  std::shared_ptr<catalog_reset::CatalogResetState> catalog_reset =
      std::make_shared<catalog_reset::CatalogResetState>();

  // ---- the engine's reads ----
  // The coalesced album-wall and statistics reads in flight.
  std::shared_ptr<read_governance::ReadFlights> read_flights = std::make_shared<read_governance::ReadFlights>();
  // The album wall's order, kept between reads of an unchanged catalogue.
  std::shared_ptr<commands::album_wall_order::KeptOrder> album_wall_order =
      std::make_shared<commands::album_wall_order::KeptOrder>();
  // The one slot of the user mutations (album removal, missing-file clean-up); a mutation
  // running on the blocking pool holds this record.
  std::shared_ptr<commands::CatalogMutationSlot> mutation_slot = std::make_shared<commands::CatalogMutationSlot>();

  // The start-up passes this program has started; each starts once.
  std::atomic<bool> quiet_open_started{false};
  std::atomic<bool> freshness_started{false};

  // The program hands its runtime the engine handle it built with its library areas.
  explicit LibraryRuntime(std::shared_ptr<local_core_adapter::LocalCoreHandle> engine_handle)
      : core(std::move(engine_handle)) {}

  // ---- the engine handle ----
  // The engine this program opened and what lives and dies with it; work that outlives its
  // call holds this pointer.
  const std::shared_ptr<local_core_adapter::LocalCoreHandle> core;

};

}  // namespace corvane::local_library
