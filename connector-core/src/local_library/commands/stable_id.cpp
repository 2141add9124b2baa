#include "local_library/commands/stable_id.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/identity/stable_ids.hpp"
#include "lib/icu/unicode_text.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "state/machine_id.hpp"

namespace corvane::local_library::commands {
namespace {

constexpr std::size_t kRowIdsPerQuery = 500;

bool is_hex16(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    const char lower = ascii::lower(c);
    if (!ascii::is_digit(c) && (lower < 'a' || lower > 'f')) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!ascii::is_digit(c)) return std::nullopt;
  }
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::optional<std::int64_t>> first_row_id(sqlite::Database& db, std::string_view sql, std::string_view first,
                                                 std::string_view second, std::string_view failure) {
  auto row = db.query_optional<std::int64_t>(sql, first, second);
  if (!row) return Error(std::string(failure) + row.error().message);
  return *row;
}

}  // namespace

std::vector<std::string> resolve_stable_id_candidates(std::string_view entity, std::string_view id) {
  const std::string_view trimmed = icu::trim_white_space(id);
  if (trimmed.empty()) return {};
  std::vector<std::string> candidates{std::string(trimmed)};
  const std::string prefix = "local:" + std::string(entity) + ":";
  if (trimmed.starts_with(prefix) && is_hex16(trimmed.substr(prefix.size()))) {
    candidates.push_back(ascii::lower(trimmed.substr(prefix.size())));
  } else if (is_hex16(trimmed)) {
    candidates.push_back(prefix + ascii::lower(trimmed));
  }
  return candidates;
}

Result<std::optional<std::int64_t>> resolve_row_id(sqlite::Database& db, std::string_view entity, std::string_view id) {
  for (const std::string& candidate : resolve_stable_id_candidates(entity, id)) {
    auto found = first_row_id(db, "SELECT row_id FROM stable_ids WHERE entity_type = ?1 AND stable_id = ?2", entity,
                              candidate, "stable id lookup failed: ");
    if (!found || *found) return found;
  }
  auto aliased = first_row_id(db,
                              "SELECT s.row_id FROM stable_id_aliases a JOIN stable_ids s ON s.stable_id = "
                              "a.canonical_stable_id WHERE a.fingerprint = ?1 AND s.entity_type = ?2",
                              id, entity, "stable alias lookup failed: ");
  if (!aliased || *aliased) return aliased;
  return first_row_id(db,
                      "SELECT s.row_id FROM legacy_id_map l JOIN stable_ids s ON s.stable_id = l.local_stable_id "
                      "WHERE l.legacy_id = ?1 AND l.entity_type = ?2",
                      id, entity, "legacy id lookup failed: ");
}

Result<std::int64_t> resolve_rowid(sqlite::Database& db, std::string_view entity, std::string_view id) {
  if (auto number = parse_decimal_i64(id)) return *number;
  auto row = db.query_one<std::int64_t>("SELECT row_id FROM stable_ids WHERE stable_id = ?1 AND entity_type = ?2", id,
                                        entity);
  if (!row) return Error(std::string(entity) + " not found (" + std::string(id) + "): " + row.error().message);
  return *row;
}

Result<std::optional<std::string>> stable_id_for_row(sqlite::Database& db, std::string_view entity, std::int64_t row_id) {
  auto row = db.query_optional<std::string>("SELECT stable_id FROM stable_ids WHERE entity_type = ?1 AND row_id = ?2",
                                            entity, row_id);
  if (!row) return Error("stable id fetch failed: " + row.error().message);
  return *row;
}

Result<std::map<std::int64_t, std::string>> stable_ids_for_rows(sqlite::Database& db, std::string_view entity,
                                                                 const std::vector<std::int64_t>& row_ids) {
  std::map<std::int64_t, std::string> found;
  for (std::size_t start = 0; start < row_ids.size(); start += kRowIdsPerQuery) {
    const std::size_t count = std::min(kRowIdsPerQuery, row_ids.size() - start);
    std::string sql = "SELECT row_id, stable_id FROM stable_ids WHERE entity_type = ?1 AND row_id IN (";
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto statement = db.prepare(sql);
    if (!statement) return Error("prepare batch stable id lookup failed: " + statement.error().message);
    Status bound = statement->bind(1, entity);
    for (std::size_t i = 0; bound && i < count; ++i) bound = statement->bind(static_cast<int>(i + 2), row_ids[start + i]);
    if (!bound) return Error("batch stable id lookup failed: " + bound.error().message);
    while (true) {
      auto has_row = statement->step();
      if (!has_row) return Error("batch stable id row failed: " + has_row.error().message);
      if (!*has_row) break;
      auto row = statement->read_all_checked<std::int64_t, std::string>();
      if (!row) return Error("batch stable id row failed: " + row.error().message);
      auto& [row_id, stable_id] = *row;
      found[row_id] = std::move(stable_id);
    }
  }
  return found;
}

nlohmann::json json_machine_id(std::string_view machine_id) {
  if (!machine_id.empty()) return std::string(machine_id);
  std::string own = tunnel::get_machine_id();
  if (own.empty()) return nullptr;
  return own;
}

}  // namespace corvane::local_library::commands
