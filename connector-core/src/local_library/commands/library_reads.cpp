#include "local_library/commands/library_reads.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "corvane-local/db/migrate.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "logging/logging.hpp"

namespace corvane::local_library::commands {

bool table_exists(sqlite::Database& db, std::string_view table) {
  return local::db::migrate::table_exists(db, table).value_or(false);
}

bool column_exists(sqlite::Database& db, std::string_view table, std::string_view column) {
  return local::db::migrate::column_exists(db, table, column).value_or(false);
}

nlohmann::json library_folder_path_from_sample(std::string_view path) {
  if (path.empty()) return nullptr;
  std::filesystem::path file{std::string(path)};
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  file = text;
  if (file == file.root_path()) return nullptr;
  return utf8::to_valid_utf8(file.parent_path().string());
}

std::uint64_t elapsed_ms(Instant started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

void log_entry(std::string_view command) { CORVANE_LOG_DEBUG(kCommandsTarget, "entry command={}", command); }

void log_ok(std::string_view command, Instant started) {
  CORVANE_LOG_DEBUG(kCommandsTarget, "exit command={} duration_ms={}", command, elapsed_ms(started));
}

void log_err(std::string_view command, Instant started, std::string_view error) {
  CORVANE_LOG_ERROR(kCommandsTarget, "failed command={} duration_ms={} error={}", command, elapsed_ms(started), error);
}

void log_busy(std::string_view command, Instant started, std::string_view error) {
  CORVANE_LOG_WARN(kCommandsTarget, "busy command={} duration_ms={} error={}", command, elapsed_ms(started), error);
}

nlohmann::json text_or_null(std::string_view text) {
  if (text.empty()) return nullptr;
  return utf8::to_valid_utf8(text);
}

nlohmann::json optional_number(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace corvane::local_library::commands
