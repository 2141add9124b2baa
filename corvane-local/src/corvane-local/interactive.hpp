#pragma once
// Interactive mode: while the user works in the web view, background work takes smaller
// batches and pauses between them. A window of 5000 ms opens with each switch-on.

#include <atomic>
#include <cstdint>
#include <functional>

namespace corvane::local::interactive {

extern std::atomic<bool> INTERACTIVE;
extern std::atomic<std::uint64_t> INTERACTIVE_EXPIRES_MS;

void set_interactive_mode(bool on);
bool interactive_mode_active();
bool background_work_should_yield();
// Sleeps 400 ms while a web-view read is in flight, else 150 ms inside an open window.
void yield_for_interactive();
std::uint64_t scan_batch_limit(std::uint64_t n);
// Installs the check once; later calls change nothing.
void set_catalog_read_in_flight_check(std::function<bool()> check);

}  // namespace corvane::local::interactive
