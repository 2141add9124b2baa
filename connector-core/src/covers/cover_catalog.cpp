#include "covers/cover_catalog.hpp"

#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/writes/catalog_mutation_writer.hpp"

namespace corvane::cover_catalog {

Result<sqlite::Database> open_read(local_core_adapter::LocalCoreHandle& core) {
  if (Status gate = local_library::commands::ensure_library_read_initialized(core); !gate) {
    return std::move(gate).error();
  }
  return local_library::library_sqlite::open_library_connection(true);
}

Result<sqlite::Database> open_write(local_core_adapter::LocalCoreHandle& core) {
  return local_library::commands::open_db(core);
}

Result<sqlite::Database> open_read_before_gate() { return local_library::library_sqlite::open_library_connection(true); }

}  // namespace corvane::cover_catalog
