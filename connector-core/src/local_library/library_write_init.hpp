#pragma once
// The write gate of the library catalogue and the one-time write initialisation of the
// process: the application's own tables beside the engine's, extra columns on the engine's
// album and artist tables, and two seed rows.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands {

inline constexpr std::string_view kRebuildingError =
    R"({"code":"library_rebuilding","message":"Rebuilding library","scan_active":false})";

Status ensure_library_write_initialized();
// The read gate: refuses while the catalogue is wiped or rebuilt, otherwise starts the engine
// once (a read-only engine still lets reads through) and lays the write overlay.
Status ensure_library_read_initialized();
void reset_library_write_initialized();
Status run_library_write_init();
Status finish_library_write_overlay();
Status ensure_artist_image_columns(sqlite::Database& db);
Status assert_enrichment_write_schema(sqlite::Database& db);
Status set_library_meta_value(sqlite::Database& db, std::string_view key, std::string_view value);

// Read-only mode while a catalogue upgrade is pending: the message the gate refuses with.
Status mark_library_read_degraded(std::string_view message);
std::optional<std::string> library_migration_pending_message();

bool write_init_ok();
bool read_init_ok();

}  // namespace corvane::local_library::commands
