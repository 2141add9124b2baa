#pragma once
// The count of the user's catalogue reads in flight, which background engine work yields to.

#include <memory>

#include "corvane-local/interactive.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}
namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local_library::interactive {

// The handle's interactive mode: its scan session's, which every engine it opens shares.
local::interactive::InteractiveMode& interactive_mode(local_core_adapter::LocalCoreHandle& core);

// The user's reads in flight on the handle's catalogue (album wall, album, track, search).
bool catalog_read_in_flight(local_core_adapter::LocalCoreHandle& core);

// Holds one count on the handle's catalogue for its lifetime, so every path out of a read gives
// it back; it keeps the session it counts in.
class CatalogReadInFlight {
 public:
  explicit CatalogReadInFlight(local_core_adapter::LocalCoreHandle& core);
  ~CatalogReadInFlight();
  CatalogReadInFlight(const CatalogReadInFlight&) = delete;
  CatalogReadInFlight& operator=(const CatalogReadInFlight&) = delete;

 private:
  std::shared_ptr<local::scanner::ScanSession> session_;
};

}  // namespace corvane::local_library::interactive
