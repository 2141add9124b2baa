#pragma once
// How the cover modules reach the catalogue: short-lived connections of their own, opened per
// call on the engine's database file, behind the library read gate.

#include <functional>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::cover_catalog {

// The gate every catalogue read of the cover modules passes first. The library command layer
// installs its read gate; until then the catalogue is read when its file exists.
Status ensure_read_gate();
void install_read_gate(std::function<Status()> gate);

// A read-only connection on the existing catalogue file.
Result<sqlite::Database> open_read();
// A writable connection on the existing catalogue file (never creates one).
Result<sqlite::Database> open_write();

}  // namespace corvane::cover_catalog
