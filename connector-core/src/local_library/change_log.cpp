#include "local_library/change_log.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library {

nlohmann::json contracts::to_json(const DiffItem& item) {
  return nlohmann::json{
      {"at", item.at}, {"entityType", item.entity_type}, {"id", item.id}, {"op", item.op}, {"version", item.version}};
}

namespace commands {
namespace {

// One trigger: log the change by the entity's stable id (empty while it has none), then move
// the version up to the newest change, never down.
std::string trigger_sql(std::string_view table, std::string_view entity, std::string_view op, std::string_view row) {
  std::string sql = "CREATE TRIGGER IF NOT EXISTS trg_local_";
  sql += table;
  sql += "_";
  sql += op;
  sql += " AFTER ";
  sql += op == "insert" ? "INSERT" : op == "update" ? "UPDATE" : "DELETE";
  sql += " ON ";
  sql += table;
  sql += " FOR EACH ROW BEGIN INSERT INTO catalog_changes(entity_type, stable_id, op, at) VALUES ('";
  sql += entity;
  sql += "', COALESCE((SELECT stable_id FROM stable_ids WHERE entity_type = '";
  sql += entity;
  sql += "' AND row_id = ";
  sql += row;
  sql += ".id), ''), '";
  sql += op;
  sql += "', CAST(strftime('%s','now') AS INTEGER)); ";
  sql +=
      "UPDATE library_meta SET value = CAST(MAX(COALESCE(CAST(value AS INTEGER), 0), "
      "COALESCE((SELECT MAX(version) FROM catalog_changes), 1)) AS TEXT) WHERE key = 'catalog_version'; END;\n";
  return sql;
}

std::string build_triggers() {
  std::string sql;
  const std::pair<std::string_view, std::string_view> tables[] = {{"albums", "album"}, {"artists", "artist"}, {"tracks", "track"}};
  for (const auto& [table, entity] : tables) {
    sql += trigger_sql(table, entity, "insert", "NEW");
    sql += trigger_sql(table, entity, "update", "NEW");
    sql += trigger_sql(table, entity, "delete", "OLD");
  }
  return sql;
}

constexpr std::string_view kBumpVersion =
    "INSERT INTO library_meta(key, value) "
    "VALUES('catalog_version', CAST((SELECT COALESCE(MAX(version), 0) FROM catalog_changes) + 1 AS TEXT)) "
    "ON CONFLICT(key) DO UPDATE SET value = CAST(MAX(COALESCE(CAST(value AS INTEGER), 0), "
    "(SELECT COALESCE(MAX(version), 0) FROM catalog_changes), "
    "(SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'catalog_changes')) + 1 AS TEXT)";

// The next change number must lie above the bumped version.
constexpr std::string_view kRaiseSequence =
    "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'catalog_changes' AND seq < ?1";
constexpr std::string_view kSeedSequence =
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'catalog_changes', ?1 "
    "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'catalog_changes')";

// A signed 64-bit decimal with an optional leading "+" or "-".
Result<std::int64_t> parse_version(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool bad_sign = digits.empty() || digits == "-" || (digits.size() < text.size() && digits.starts_with('-'));
  if (!bad_sign && parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) return value;
  const char* reason = text.empty()                                  ? "cannot parse integer from empty string"
                       : parsed.ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                                     : "invalid digit found in string";
  return Error("catalog_version parse failed for '" + text + "': " + reason);
}

}  // namespace

std::string_view catalog_change_triggers_sql() {
  static const std::string sql = build_triggers();
  return sql;
}

Result<std::int64_t> catalog_version(sqlite::Database& db) {
  auto stored = db.query_optional<std::string>("SELECT value FROM library_meta WHERE key = 'catalog_version'");
  if (!stored) return Error("catalog_version read failed: " + stored.error().message);
  if (!*stored) return std::int64_t{1};
  return parse_version(**stored);
}

Result<std::int64_t> bump_catalog_version(sqlite::Database& db) {
  if (auto begun = db.exec("SAVEPOINT bump_catalog_version"); !begun) {
    return Error("catalog_version increment: " + begun.error().message);
  }
  auto undo = [&db](Error error) -> Result<std::int64_t> {
    (void)db.exec("ROLLBACK TO bump_catalog_version; RELEASE bump_catalog_version");
    return error;
  };
  if (auto bumped = db.execute(kBumpVersion); !bumped) return undo(Error("catalog_version increment: " + bumped.error().message));
  auto version = db.query_one<std::int64_t>("SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'");
  if (!version) return undo(Error("catalog_version read: " + version.error().message));
  if (auto raised = db.execute(kRaiseSequence, *version); !raised) {
    return undo(Error("catalog_version increment: " + raised.error().message));
  }
  if (auto seeded = db.execute(kSeedSequence, *version); !seeded) {
    return undo(Error("catalog_version increment: " + seeded.error().message));
  }
  if (auto released = db.exec("RELEASE bump_catalog_version"); !released) {
    return undo(Error("catalog_version increment: " + released.error().message));
  }
  return *version;
}

Status trim_catalog_changes(sqlite::Database& db) {
  auto count = db.query_one<std::int64_t>("SELECT COUNT(*) FROM catalog_changes");
  if (!count) return Error("catalog_changes count failed: " + count.error().message);
  if (*count <= kCatalogChangesKept) return {};
  auto trimmed = db.execute(
      "DELETE FROM catalog_changes WHERE version IN (SELECT version FROM catalog_changes ORDER BY version ASC LIMIT ?1)",
      *count - kCatalogChangesKept);
  if (!trimmed) return Error("catalog_changes trim failed: " + trimmed.error().message);
  return {};
}

}  // namespace commands
}  // namespace corvane::local_library
