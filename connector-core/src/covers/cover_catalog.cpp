#include "covers/cover_catalog.hpp"

#include <filesystem>
#include <system_error>

#include "corvane-local/db/connection.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"

namespace corvane::cover_catalog {
namespace {

Status require_database(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return Error("failed to open " + path.string() + ": no catalogue database");
  }
  return {};
}

}  // namespace

Result<sqlite::Database> open_read() {
  const auto path = local_core_adapter::local_core_db_path();
  if (auto present = require_database(path); !present) return std::move(present).error();
  auto db = local::db::open_read_connection(path);
  if (!db) return Error("failed to open " + path.string() + ": " + db.error().message);
  return db;
}

Result<sqlite::Database> open_write() {
  const auto path = local_core_adapter::local_core_db_path();
  if (auto present = require_database(path); !present) return std::move(present).error();
  auto db = local::db::open_connection(path);
  if (!db) return Error("failed to open " + path.string() + ": " + db.error().message);
  return db;
}

}  // namespace corvane::cover_catalog
