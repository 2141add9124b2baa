#pragma once
// Whether a library scan is under way: the depth of orchestrated scans in this process, and
// the catalogue's cross-process scan lock.

#include <atomic>
#include <cstdint>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::scan_session {

// Raises the count of orchestrated scans running in this process for its lifetime (the length
// of each run).
class ScanSessionDepth {
 public:
  ScanSessionDepth();
  ~ScanSessionDepth();
  ScanSessionDepth(const ScanSessionDepth&) = delete;
  ScanSessionDepth& operator=(const ScanSessionDepth&) = delete;
};

// An orchestrated scan runs in this process.
bool orchestrated_scan_running();
// Another holder (any process) has the catalogue's scan lock.
bool cross_process_scan_active();
// A scan session in this process, the scan lock held anywhere, or a walk of the engine of
// `core` under way.
bool library_scan_session_active(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::scan_session
