#pragma once
// Interactive mode: while the user works in the web view, background work takes smaller
// batches and pauses between them. A window of 5000 ms opens with each switch-on; the user's
// catalogue reads in flight hold background work back the same way.

#include <atomic>
#include <cstdint>

namespace corvane::local::interactive {

extern std::atomic<bool> INTERACTIVE;
extern std::atomic<std::uint64_t> INTERACTIVE_EXPIRES_MS;
// The user's catalogue reads in flight (album wall, album, track, search), counted by the
// reads themselves: each begins and ends its count.
void begin_catalog_read();
void end_catalog_read();
bool catalog_reads_in_flight();

void set_interactive_mode(bool on);
bool interactive_mode_active();
bool background_work_should_yield();
// Sleeps 400 ms while a web-view read is in flight, else 150 ms inside an open window.
void yield_for_interactive();
std::uint64_t scan_batch_limit(std::uint64_t n);

}  // namespace corvane::local::interactive
