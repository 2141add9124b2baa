#pragma once
// The count of the user's catalogue reads in flight, which background engine work yields to.

#include <atomic>
#include <cstdint>

#include "corvane-local/interactive.hpp"

namespace corvane::local_library::interactive {

// The user's catalogue reads in flight (album wall, album, track, search): the engine's count.
bool catalog_read_in_flight();

// Holds one count for its lifetime, so every path out of a read gives it back.
class CatalogReadInFlight {
 public:
  CatalogReadInFlight() { local::interactive::begin_catalog_read(); }
  ~CatalogReadInFlight() { local::interactive::end_catalog_read(); }
  CatalogReadInFlight(const CatalogReadInFlight&) = delete;
  CatalogReadInFlight& operator=(const CatalogReadInFlight&) = delete;
};

}  // namespace corvane::local_library::interactive
