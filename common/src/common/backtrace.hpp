#pragma once
// Backtraces of the current thread, rendered as text, for lock-holder records and panics.

#include <string>
#include <vector>

namespace corvane::backtrace {

// The raw return addresses of a stack, innermost first. Capturing them is cheap (no symbol
// lookup), so callers that capture on every lock acquisition keep these and render on demand.
struct Frames {
  std::vector<const void*> addresses;
};

// The current thread's stack; `skip_frames` drops that many frames above the caller's own
// (0 starts at the function that calls capture_frames).
Frames capture_frames(int skip_frames = 0);

// One numbered frame per line: "  0: symbol" and, where known, " at file:line". Symbols are
// demangled; a frame without a symbol shows its address.
std::string render(const Frames& frames);

// capture_frames and render in one step.
std::string capture(int skip_frames = 0);

}  // namespace corvane::backtrace
