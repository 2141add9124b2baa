#pragma once
// This machine's persisted identifier, as remote clients and album payloads name it.

#include <string>

namespace corvane::tunnel {

// The trimmed content of "machine_id" in the data directory; when the file is missing or
// empty, a new identifier (host name, "-", 8 hex digits of a random UUID) is stored first.
// Empty when none could be had.
std::string get_machine_id();

}  // namespace corvane::tunnel
