#include "scanner/session.hpp"

namespace corvane::local::scanner {

std::atomic<bool> SCAN_CANCEL_REQUESTED{false};

bool request_scan_cancel() { return SCAN_CANCEL_REQUESTED.exchange(true); }

bool scan_cancel_requested() { return SCAN_CANCEL_REQUESTED.load(); }

}  // namespace corvane::local::scanner
