#include "local_library/reads/interactive.hpp"

#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::interactive {

local::interactive::InteractiveMode& interactive_mode(local_core_adapter::LocalCoreHandle& core) {
  return core.scan_session->interactive;
}

bool catalog_read_in_flight(local_core_adapter::LocalCoreHandle& core) {
  return local::interactive::catalog_reads_in_flight(interactive_mode(core));
}

CatalogReadInFlight::CatalogReadInFlight(local_core_adapter::LocalCoreHandle& core) : session_(core.scan_session) {
  local::interactive::begin_catalog_read(session_->interactive);
}

CatalogReadInFlight::~CatalogReadInFlight() { local::interactive::end_catalog_read(session_->interactive); }

}  // namespace corvane::local_library::interactive
