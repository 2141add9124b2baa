#pragma once
// The catalogue's `library_meta` values: the catalogue version the change log moves up, and
// free key/value stamps. Errors are the database's, unprefixed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local::catalog {

// The text stored under `key`, read as text only (another stored type fails); none when absent.
Result<std::optional<std::string>> read_meta_text(sqlite::Database& db, std::string_view key);
Status write_meta_value(sqlite::Database& db, std::string_view key, std::string_view value);

// The catalogue version as stored text (any stored type converted to text); none when absent.
Result<std::optional<std::string>> read_catalog_version_text(sqlite::Database& db);
// The catalogue version cast to an integer by SQLite; none when absent.
Result<std::optional<std::int64_t>> read_catalog_version_number(sqlite::Database& db);
// The keyed-values table, unless it exists.
Status create_library_meta_table(sqlite::Database& db);
// Stores version 1 unless a version is stored.
Status seed_catalog_version(sqlite::Database& db);
// Moves the version one above the newest logged change and the change log's numbering.
Status raise_catalog_version_above_changes(sqlite::Database& db);
// A change log that never numbered a change starts numbering from the stored version.
Status seed_change_numbering_from_catalog_version(sqlite::Database& db);

// The change log's triggers on albums, artists and tracks.
std::string_view change_log_triggers_sql();

// Where the catalogue stands: the change version and the file rows (count, present, highest
// id). None when the change-log triggers are not all laid or no version is stored, since the
// version then does not follow every write.
Result<std::optional<std::string>> catalogue_change_mark(sqlite::Database& db);
Status delete_meta_value(sqlite::Database& db, std::string_view key);

// Everything the album wall's tiles and counts are read from, as one text: the change log's
// numbering (its triggers move it on every write to albums, artists and tracks), the version
// and last scan stamps, the schema's version, and a digest of the albums' stable ids, which no
// trigger follows. None when the change-log triggers are not all laid or nothing was logged yet.
Result<std::optional<std::string>> tiles_and_counts_change_mark(sqlite::Database& db);

}  // namespace corvane::local::catalog
