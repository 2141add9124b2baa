#pragma once
// The connector's own tables inside the engine's catalogue, and the one place that lays and
// migrates them: "stable_ids" (with its lookup index), "stable_id_aliases", "legacy_id_map",
// "catalog_changes" and "local_library_health", the seed rows they start with, the change
// log's triggers, and the columns the connector adds to the engine's album and artist tables.
// Every statement only adds what is missing, so a catalogue laid before opens unchanged.
// Errors carry the step's prefix ("schema setup failed: ", "seed ... failed: ", "add <table>.<column>: ").

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::connector_tables {

// The five tables and the stable ids' lookup index, unless they exist.
Status create_tables(sqlite::Database& db);
// The change log's triggers on the engine's albums, artists and tracks; deferred (success, no
// triggers) while one of those tables is not there yet, for a later run to lay.
Status lay_change_triggers(sqlite::Database& db);
// Everything the write overlay lays: the tables, the engine's keyed-values table, the
// catalogue version, the change numbering and the health row seeded, the triggers, and the
// added columns; ends with the check that the enrichment's columns are there.
Status lay_and_migrate(sqlite::Database& db);

// The artist image columns, which every writer of artist rows needs.
Status ensure_artist_image_columns(sqlite::Database& db);
// Fails when an album or artist table lacks a column the enrichment's failure counting writes.
Status assert_enrichment_write_schema(sqlite::Database& db);

}  // namespace corvane::local_library::connector_tables
