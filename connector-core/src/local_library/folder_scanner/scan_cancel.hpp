#pragma once
// The cancel request of the streaming folder scans of one library handle.

#include <atomic>

namespace corvane::folder_scanner {

// Set by a cancel; the running scan stops at its next check. Every scan clears it when it
// starts.
class ScanCancel {
 public:
  void request() { requested_.store(true, std::memory_order_seq_cst); }
  void clear() { requested_.store(false, std::memory_order_seq_cst); }
  bool requested() const { return requested_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<bool> requested_{false};
};

}  // namespace corvane::folder_scanner
