#pragma once
// Whether a library scan is under way: the depth of orchestrated scans in this process, and
// the catalogue's cross-process scan lock.

#include <atomic>
#include <cstdint>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::scan_session {

// Orchestrated scans running in this process; raised for the length of each run.
extern std::atomic<std::uint32_t> SCAN_SESSION_DEPTH;

// RAII raise of the depth.
class ScanSessionDepth {
 public:
  ScanSessionDepth() { SCAN_SESSION_DEPTH.fetch_add(1); }
  ~ScanSessionDepth() { SCAN_SESSION_DEPTH.fetch_sub(1); }
  ScanSessionDepth(const ScanSessionDepth&) = delete;
  ScanSessionDepth& operator=(const ScanSessionDepth&) = delete;
};

// Another holder (any process) has the catalogue's scan lock.
bool cross_process_scan_active();
// A scan session in this process, the scan lock held anywhere, or a walk of the engine of
// `core` under way.
bool library_scan_session_active(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::scan_session
