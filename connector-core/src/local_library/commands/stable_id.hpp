#pragma once
// Stable ids of albums, artists and tracks: resolving an id the web view sends to a row id,
// the stable ids of rows, the catalogue version and this machine's id in payloads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "local_library/writes/change_log.hpp"

namespace corvane::sqlite {
class Database;
}

namespace corvane::local_library::commands {

// The trimmed id, then its bare or prefixed 16-digit fingerprint form when it has one.
std::vector<std::string> resolve_stable_id_candidates(std::string_view entity, std::string_view id);
// Stable ids (full or bare), then stable-id aliases, then legacy ids; none when nothing matches.
Result<std::optional<std::int64_t>> resolve_row_id(sqlite::Database& db, std::string_view entity, std::string_view id);
// A decimal row id, or an exact stable id; anything else is an error.
Result<std::int64_t> resolve_rowid(sqlite::Database& db, std::string_view entity, std::string_view id);
Result<std::optional<std::string>> stable_id_for_row(sqlite::Database& db, std::string_view entity, std::int64_t row_id);
// One statement per 500 ids; rows without a stable id are absent.
Result<std::map<std::int64_t, std::string>> stable_ids_for_rows(sqlite::Database& db, std::string_view entity,
                                                                 const std::vector<std::int64_t>& row_ids);
// A row without a stored stable id answers "local:" + entity + ":" + its fingerprint.
using local::stable_ids::fingerprint_artist;
using local::stable_ids::make_stable_id;

// The text itself when not empty, else this machine's id, else null.
nlohmann::json json_machine_id(std::string_view machine_id);

}  // namespace corvane::local_library::commands
