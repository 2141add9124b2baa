#include "corvane-local/catalog/catalog_meta.hpp"

#include <charconv>
#include <iterator>

#include "common/blake3.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::catalog {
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

constexpr std::string_view kRaiseVersion =
    "INSERT INTO library_meta(key, value) "
    "VALUES('catalog_version', CAST((SELECT COALESCE(MAX(version), 0) FROM catalog_changes) + 1 AS TEXT)) "
    "ON CONFLICT(key) DO UPDATE SET value = CAST(MAX(COALESCE(CAST(value AS INTEGER), 0), "
    "(SELECT COALESCE(MAX(version), 0) FROM catalog_changes), "
    "(SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'catalog_changes')) + 1 AS TEXT)";

Status without_count(Result<std::int64_t> ran) {
  if (!ran) return std::move(ran).error();
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_meta_text(sqlite::Database& db, std::string_view key) {
  auto statement = db.prepare("SELECT value FROM library_meta WHERE key = ?1");
  if (!statement) return std::move(statement).error();
  if (auto bound = statement->bind_all(std::string(key)); !bound) return std::move(bound).error();
  auto has_row = statement->step();
  if (!has_row) return std::move(has_row).error();
  if (!*has_row) return std::optional<std::string>();
  auto value = statement->read<std::string>(0);
  if (!value) return std::move(value).error();
  return std::optional<std::string>(std::move(*value));
}

Status write_meta_value(sqlite::Database& db, std::string_view key, std::string_view value) {
  return without_count(db.execute(
      "INSERT INTO library_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
      value));
}

Result<std::optional<std::string>> catalogue_change_mark(sqlite::Database& db) {
  auto triggers = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'trg_local_*'");
  if (!triggers) return std::move(triggers).error();
  if (*triggers < 9) return std::optional<std::string>();
  auto version = read_catalog_version_text(db);
  if (!version) return std::move(version).error();
  if (!*version) return std::optional<std::string>();
  auto files = db.query_one<std::string>(
      "SELECT COUNT(*) || ':' || COALESCE(SUM(status = 'present'), 0) || ':' || COALESCE(MAX(id), 0) FROM files");
  if (!files) return std::move(files).error();
  return std::optional<std::string>(**version + "|" + *files);
}

Result<std::optional<std::string>> tiles_and_counts_change_mark(sqlite::Database& db) {
  auto triggers = db.query_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'trg_local_*'");
  if (!triggers) return std::move(triggers).error();
  if (*triggers < 9) return std::optional<std::string>();
  auto head = db.query_optional<std::string>(
      "SELECT (SELECT seq FROM sqlite_sequence WHERE name = 'catalog_changes') || '|' || "
      "COALESCE((SELECT value FROM library_meta WHERE key = 'catalog_version'), '') || '|' || "
      "COALESCE((SELECT value FROM library_meta WHERE key = 'last_scan_complete_at'), '') || '|' || "
      "(SELECT schema_version FROM pragma_schema_version)");
  if (!head) return std::move(head).error();
  if (!*head) return std::optional<std::string>();
  auto statement = db.prepare("SELECT row_id, stable_id FROM stable_ids WHERE entity_type = 'album' ORDER BY row_id");
  if (!statement) return std::move(statement).error();
  // Each album as "row=stable;", hashed a block of text at a time: fed a few bytes per call, the
  // hasher's own cost per call outweighed the hashing on a large catalogue.
  constexpr std::size_t kHashedBlock = 64 * 1024;
  blake3::Hasher ids;
  std::string pending;
  pending.reserve(kHashedBlock + 256);
  while (true) {
    auto row = statement->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto row_id = statement->read<std::int64_t>(0);
    if (!row_id) return std::move(row_id).error();
    if (statement->column_type(1) != sqlite::ColumnType::Text) {
      // Not text: the checked read gives its error.
      auto stable_id = statement->read<std::string>(1);
      if (!stable_id) return std::move(stable_id).error();
    }
    char number[24];
    const auto written = std::to_chars(std::begin(number), std::end(number), *row_id);
    pending.append(number, written.ptr);
    pending += '=';
    pending += statement->get_text_view(1);
    pending += ';';
    if (pending.size() >= kHashedBlock) {
      ids.update(pending);
      pending.clear();
    }
  }
  ids.update(pending);
  const auto digest = ids.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark = **head + "|";
  for (std::size_t i = 0; i < 16; ++i) {
    mark.push_back(kHex[digest[i] >> 4]);
    mark.push_back(kHex[digest[i] & 0x0f]);
  }
  return std::optional<std::string>(std::move(mark));
}

Status delete_meta_value(sqlite::Database& db, std::string_view key) {
  return without_count(db.execute("DELETE FROM library_meta WHERE key = ?1", key));
}

Result<std::optional<std::string>> read_catalog_version_text(sqlite::Database& db) {
  return db.query_optional<std::string>("SELECT value FROM library_meta WHERE key = 'catalog_version'");
}

Result<std::optional<std::int64_t>> read_catalog_version_number(sqlite::Database& db) {
  return db.query_optional<std::int64_t>(
      "SELECT CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version'");
}

Status create_library_meta_table(sqlite::Database& db) {
  return db.exec("\nCREATE TABLE IF NOT EXISTS library_meta (\n  key TEXT PRIMARY KEY,\n  value TEXT NOT NULL\n);");
}

Status seed_catalog_version(sqlite::Database& db) {
  return db.exec("INSERT OR IGNORE INTO library_meta(key, value) VALUES ('catalog_version', '1')");
}

Status raise_catalog_version_above_changes(sqlite::Database& db) { return without_count(db.execute(kRaiseVersion)); }

Status seed_change_numbering_from_catalog_version(sqlite::Database& db) {
  return db.exec(
      "INSERT INTO sqlite_sequence(name, seq) SELECT 'catalog_changes', "
      "CAST(value AS INTEGER) FROM library_meta WHERE key = 'catalog_version' "
      "AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'catalog_changes') "
      "AND NOT EXISTS (SELECT 1 FROM catalog_changes)");
}

std::string_view change_log_triggers_sql() {
  static const std::string sql = build_triggers();
  return sql;
}

}  // namespace corvane::local::catalog
