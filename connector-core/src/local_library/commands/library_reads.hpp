#pragma once
// What every library read command passes before and around its catalogue read: the read gate
// and the governed-read wrappers, the schema probes, the album folder of a sample file, the
// command log lines, and the SQL expressions the album and track reads share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "local_library/commands/commands_target.hpp"
#include "local_library/engine_handle/library_write_init.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "local_library/reads/read_governance.hpp"

namespace corvane::local_library::commands {

// A governed read of the catalogue of `core`, once its write overlay is initialised.
template <typename T>
Result<T> run_gated_read(local_core_adapter::LocalCoreHandle& core, read_governance::ReadClass read_class,
                         const read_governance::ReadOperation<T>& operation) {
  if (auto gate = ensure_library_read_initialized(core); !gate) return std::move(gate).error();
  return read_governance::governed_catalog_read_sync<T>(core, read_class, read_governance::ReadCancellation::make(),
                                                        operation);
}
template <typename T>
Result<T> with_catalog_read(local_core_adapter::LocalCoreHandle& core, const read_governance::ReadOperation<T>& operation) {
  return run_gated_read<T>(core, read_governance::ReadClass::Normal, operation);
}
template <typename T>
Result<T> with_priority_catalog_read(local_core_adapter::LocalCoreHandle& core,
                                     const read_governance::ReadOperation<T>& operation) {
  return run_gated_read<T>(core, read_governance::ReadClass::Priority, operation);
}
template <typename T>
Result<T> with_catalog_read_for_health(local_core_adapter::LocalCoreHandle& core,
                                       const read_governance::ReadOperation<T>& operation) {
  return run_gated_read<T>(core, read_governance::ReadClass::Normal, operation);
}

bool table_exists(sqlite::Database& db, std::string_view table);
bool column_exists(sqlite::Database& db, std::string_view table, std::string_view column);

// The parent folder of a file path as a JSON string; null for an empty path or the root.
nlohmann::json library_folder_path_from_sample(std::string_view path);

// ---- command log lines (target "local_library::commands") ----
using Instant = std::chrono::steady_clock::time_point;
std::uint64_t elapsed_ms(Instant started);
void log_entry(std::string_view command);
void log_ok(std::string_view command, Instant started);
void log_err(std::string_view command, Instant started, std::string_view error);
void log_busy(std::string_view command, Instant started, std::string_view error);

// Runs the body between the entry line and the exit or failed line.
template <typename Body>
Result<std::string> framed(std::string_view command, Body body) {
  const auto started = std::chrono::steady_clock::now();
  log_entry(command);
  Result<std::string> outcome = body();
  if (outcome) {
    log_ok(command, started);
  } else {
    log_err(command, started, outcome.error().message);
  }
  return outcome;
}

// ---- JSON value rules of the read payloads ----
// An empty text is null; any other text a string.
nlohmann::json text_or_null(std::string_view text);
// A missing number is null.
nlohmann::json optional_number(const std::optional<std::int64_t>& value);

}  // namespace corvane::local_library::commands
