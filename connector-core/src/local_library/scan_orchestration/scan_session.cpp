#include "local_library/scan_orchestration/scan_session.hpp"

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::scan_session {

ScanSessionDepth::ScanSessionDepth(local_core_adapter::LocalCoreHandle& core) : scans_(core.scan_activity) {
  scans_.orchestrated.fetch_add(1);
}
ScanSessionDepth::~ScanSessionDepth() { scans_.orchestrated.fetch_sub(1); }

bool orchestrated_scan_running(local_core_adapter::LocalCoreHandle& core) {
  return core.scan_activity.orchestrated.load() > 0;
}

bool cross_process_scan_active() {
  auto active = local::db::scan_lock::DbScanLock::is_scan_active(local_core_adapter::local_core_db_path());
  return active && *active;
}

bool library_scan_session_active(local_core_adapter::LocalCoreHandle& core) {
  if (orchestrated_scan_running(core)) return true;
  if (cross_process_scan_active()) return true;
  const std::string phase = local::scanner::walk_phase(*core.scan_session);
  return phase == "walk" || phase == "commit" || phase == "reconcile";
}

}  // namespace corvane::local_library::scan_session
