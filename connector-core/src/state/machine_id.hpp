#pragma once
// This machine's persisted identifier, as remote clients and album payloads name it.

#include <string>

namespace corvane::tunnel {

// The trimmed content of "machine_id" in the data directory; when the file is missing or
// empty, a new identifier (host name, "-", 8 random hex digits drawn once per process) is
// stored first. When it cannot be stored, every call in this process answers that same one.
std::string get_machine_id();

}  // namespace corvane::tunnel
