#pragma once
// How the cover modules reach the catalogue: short-lived connections of their own, opened per
// call behind the library's gates, so that nothing reads or writes a catalogue that is being
// wiped or rebuilt.

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::cover_catalog {

// A read-only connection on the catalogue, behind the read gate of `core`.
Result<sqlite::Database> open_read(local_core_adapter::LocalCoreHandle& core);
// The writable library connection, behind the write gate of `core`.
Result<sqlite::Database> open_write(local_core_adapter::LocalCoreHandle& core);
// A read-only connection on the existing catalogue file without the gate: cover serving looks a
// thumbnail key up before it passes the gate.
Result<sqlite::Database> open_read_before_gate();

}  // namespace corvane::cover_catalog
