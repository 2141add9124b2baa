#pragma once
// Bringing the catalogue schema up to date: the ordered migrations, the repair of migrations
// recorded without their columns, one transaction per migration, the time budget, and the
// check of the core schema afterwards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local::db::migrate {

enum class CodeStep {
  None,
  UserEdited,
  NativeAbsolutePaths,
  RepairVaMisfiledAlbums,
  AlbumMediaClassIdentity,
  RepairIdentityFragments,
};

struct Migration {
  std::string_view version;
  std::string sql;  // empty for a code step
  CodeStep code = CodeStep::None;
};

const std::vector<Migration>& migrations();

struct FragmentRepairReport {
  std::uint32_t groups_merged = 0;
  std::uint32_t albums_collapsed = 0;
};

// Album repairs that some migrations run, owned by the catalogue identity code.
class CatalogRepairs {
 public:
  virtual ~CatalogRepairs() = default;
  virtual Result<std::uint32_t> repair_va_misfiled_albums(sqlite::Database& db) = 0;
  virtual Status refresh_album_media_class_identity_keys(sqlite::Database& db,
                                                         std::string_view now) = 0;
  virtual Result<std::uint32_t> count_identity_fragment_groups(sqlite::Database& db) = 0;
  virtual Result<FragmentRepairReport> repair_identity_fragments(sqlite::Database& db,
                                                                 std::string_view now) = 0;
};

// Error codes of migration failures (a step failure caused by SQLite keeps SQLite's code).
inline constexpr std::string_view kStepFailureCode = "migration_step";
inline constexpr std::string_view kTimedOutCode = "migration_timed_out";

Error step_failure(std::string_view version, std::string_view message,
                   const std::optional<Error>& cause = std::nullopt);
Error timed_out(std::string_view version, std::string_view phase);
// A code step's engine error as a step failure: "{context}: {error}".
Error map_local_err(std::string_view version, std::string_view context, const Error& error);

// Applies every pending migration; returns how many ran. `repairs` may be null while the
// catalogue has no albums (there is then nothing for them to repair).
Result<std::size_t> run_migrations_inner(sqlite::Database& db, const std::filesystem::path& db_path,
                                         CatalogRepairs* repairs = nullptr);

struct SchemaIntegrityReport {
  std::vector<std::string> missing;
  std::int64_t applied = 0;
  std::size_t expected = 0;
  bool ok = false;
};

SchemaIntegrityReport verify_core_schema(sqlite::Database& db);
std::string schema_integrity_user_message(const SchemaIntegrityReport& report);

Result<bool> table_exists(sqlite::Database& db, std::string_view table);
Result<bool> column_exists(sqlite::Database& db, std::string_view table, std::string_view column);
Status add_column_if_not_exists(sqlite::Database& db, std::string_view table,
                                std::string_view column, std::string_view definition);

struct AddColumn {
  std::string table;
  std::string column;
  std::string definition;
  bool operator==(const AddColumn&) const = default;
};
std::optional<AddColumn> parse_add_column(std::string_view statement);
std::vector<std::string> split_sql_statements(std::string_view sql);

Status set_foreign_keys_pragma(sqlite::Database& db, std::string_view version, bool on);

// Brings stored file paths into storage form and sets every file's path key. Run as a
// migration step and again at every engine opening.
Status repair_native_absolute_paths(sqlite::Database& db, std::string_view label);

}  // namespace corvane::local::db::migrate
