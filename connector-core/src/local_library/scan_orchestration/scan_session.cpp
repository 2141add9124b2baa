#include "local_library/scan_orchestration/scan_session.hpp"

#include "corvane-local/db/scan_lock.hpp"
#include "corvane-local/scanner/session.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::scan_session {

namespace {

std::atomic<std::uint32_t> SCAN_SESSION_DEPTH{0};

}  // namespace

ScanSessionDepth::ScanSessionDepth() { SCAN_SESSION_DEPTH.fetch_add(1); }
ScanSessionDepth::~ScanSessionDepth() { SCAN_SESSION_DEPTH.fetch_sub(1); }

bool orchestrated_scan_running() { return SCAN_SESSION_DEPTH.load() > 0; }

bool cross_process_scan_active() {
  auto active = local::db::scan_lock::DbScanLock::is_scan_active(local_core_adapter::local_core_db_path());
  return active && *active;
}

bool library_scan_session_active(local_core_adapter::LocalCoreHandle& core) {
  if (SCAN_SESSION_DEPTH.load() > 0) return true;
  if (cross_process_scan_active()) return true;
  const std::string phase = local::scanner::walk_phase(*core.scan_session);
  return phase == "walk" || phase == "commit" || phase == "reconcile";
}

}  // namespace corvane::local_library::scan_session
