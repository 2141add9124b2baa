#pragma once
// Interactive mode: while the user works in the web view, background work takes smaller
// batches and pauses between them. A window of 5000 ms opens with each switch-on; the user's
// catalogue reads in flight hold background work back the same way.

#include <atomic>
#include <cstdint>

namespace corvane::local::interactive {

// One catalogue's interactive window and the user's reads of it in flight. The program's scan
// session holds it (`ScanSession::interactive`), so that the program, which opens the window and
// counts the reads, and every engine it opens on the catalogue see the same.
struct InteractiveMode {
  std::atomic<bool> active{false};
  // Unix milliseconds at which the window closes; 0 with none open.
  std::atomic<std::uint64_t> expires_ms{0};
  // The user's catalogue reads in flight (album wall, album, track, search), counted by the
  // reads themselves: each begins and ends its count.
  std::atomic<std::uint64_t> reads_in_flight{0};
};

void begin_catalog_read(InteractiveMode& mode);
void end_catalog_read(InteractiveMode& mode);
bool catalog_reads_in_flight(const InteractiveMode& mode);

void set_interactive_mode(InteractiveMode& mode, bool on);
bool interactive_mode_active(InteractiveMode& mode);
bool background_work_should_yield(InteractiveMode& mode);
// Sleeps 400 ms while a web-view read is in flight, else 150 ms inside an open window.
void yield_for_interactive(InteractiveMode& mode);
std::uint64_t scan_batch_limit(InteractiveMode& mode, std::uint64_t n);

}  // namespace corvane::local::interactive
