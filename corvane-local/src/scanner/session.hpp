#pragma once
// The cancel request of the running scan: the one channel through which the orchestration, its
// supervisor and the cancel command stop a walk at its next check point.

#include <atomic>

namespace corvane::local::scanner {

extern std::atomic<bool> SCAN_CANCEL_REQUESTED;

// Sets the request; returns its previous value.
bool request_scan_cancel();
bool scan_cancel_requested();

}  // namespace corvane::local::scanner
