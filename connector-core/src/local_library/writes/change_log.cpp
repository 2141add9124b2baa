#include "local_library/writes/change_log.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "corvane-local/catalog/catalog_meta.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_library {

nlohmann::json contracts::to_json(const DiffItem& item) {
  return nlohmann::json{
      {"at", item.at}, {"entityType", item.entity_type}, {"id", item.id}, {"op", item.op}, {"version", item.version}};
}

namespace commands {
namespace {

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

std::string_view catalog_change_triggers_sql() { return local::catalog::change_log_triggers_sql(); }

Result<std::int64_t> catalog_version(sqlite::Database& db) {
  auto stored = local::catalog::read_catalog_version_text(db);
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
  if (auto bumped = local::catalog::raise_catalog_version_above_changes(db); !bumped) {
    return undo(Error("catalog_version increment: " + bumped.error().message));
  }
  auto stored = local::catalog::read_catalog_version_number(db);
  if (!stored) return undo(Error("catalog_version read: " + stored.error().message));
  if (!*stored) return undo(Error("catalog_version read: " + std::string(sqlite::kNoRowsText)));
  const std::int64_t version = **stored;
  if (auto raised = db.execute(kRaiseSequence, version); !raised) {
    return undo(Error("catalog_version increment: " + raised.error().message));
  }
  if (auto seeded = db.execute(kSeedSequence, version); !seeded) {
    return undo(Error("catalog_version increment: " + seeded.error().message));
  }
  if (auto released = db.exec("RELEASE bump_catalog_version"); !released) {
    return undo(Error("catalog_version increment: " + released.error().message));
  }
  return version;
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
