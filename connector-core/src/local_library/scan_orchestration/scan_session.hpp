#pragma once
// Whether a library scan is under way: the scans of one library handle (the scan slot and the
// depth of its orchestrated scans), and the catalogue's cross-process scan lock.

#include <atomic>
#include <cstdint>

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::scan_session {

// The scans of one library handle: whether a scan entry point holds its scan slot (see
// scan_execution.hpp) and how many orchestrated scans run on it.
struct ScanActivity {
  std::atomic<bool> slot_held{false};
  std::atomic<std::uint32_t> orchestrated{0};
};

// Raises the count of orchestrated scans running on `core` for its lifetime (the length of
// each run).
class ScanSessionDepth {
 public:
  explicit ScanSessionDepth(local_core_adapter::LocalCoreHandle& core);
  ~ScanSessionDepth();
  ScanSessionDepth(const ScanSessionDepth&) = delete;
  ScanSessionDepth& operator=(const ScanSessionDepth&) = delete;

 private:
  ScanActivity& scans_;
};

// An orchestrated scan runs on `core`.
bool orchestrated_scan_running(local_core_adapter::LocalCoreHandle& core);
// Another holder (any process) has the catalogue's scan lock.
bool cross_process_scan_active();
// An orchestrated scan of `core`, the scan lock held anywhere, or a walk of the engine of
// `core` under way.
bool library_scan_session_active(local_core_adapter::LocalCoreHandle& core);

}  // namespace corvane::local_library::scan_session
