// Fuzz programs link the parsers alone: the log is never started there, so every line is
// simply not enabled, as before the logger starts in the programs.
#include "logging.hpp"

namespace corvane::logging {

bool enabled(Level, std::string_view) { return false; }
void write(Level, std::string_view, std::string_view, std::source_location) {}

}  // namespace corvane::logging
