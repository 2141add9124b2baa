#pragma once
// Backtraces of the current thread, rendered as text, for lock-holder records and panics.

#include <string>

namespace corvane::backtrace {

// One numbered frame per line: "  0: symbol" and, where known, " at file:line".
std::string capture(int skip_frames = 0);

}  // namespace corvane::backtrace
