#pragma once
// The migration state file beside the catalogue: who runs the migration, which step it
// reached, when it last showed life, how often it was tried and how it ended.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"

namespace corvane::local::db::migration_state {

enum class MigrationRunStatus { InProgress, Completed, Aborted, TimedOut };

std::string_view status_text(MigrationRunStatus status);

struct MigrationState {
  MigrationRunStatus status = MigrationRunStatus::InProgress;
  std::string phase;
  std::string version;
  std::uint32_t pid = 0;
  std::string started_at;
  std::string heartbeat_at;
  std::uint32_t attempt = 1;
  std::uint64_t watchdog_timeout_secs = 0;
  std::optional<std::string> abort_reason;
  std::optional<std::uint64_t> db_bytes;
  bool operator==(const MigrationState&) const = default;
};

struct Resume {
  std::string version;
  std::uint32_t attempt = 0;
};
struct Exhausted {
  std::string version;
  std::string reason;
};
using MigrationBootOutcome = std::variant<Resume, Exhausted>;

inline constexpr std::uint64_t kHeartbeatStaleSecs = 600;

std::filesystem::path state_file_path(const std::filesystem::path& db_path);
// The time budget of a run over the catalogue file (1200 s when its size is unknown).
std::uint64_t watchdog_timeout_secs_for(const std::filesystem::path& db_path);

std::string serialize_state(const MigrationState& state);
std::optional<MigrationState> parse_state(std::string_view text);

std::optional<MigrationState> read_state(const std::filesystem::path& db_path);
Status write_state(const std::filesystem::path& db_path, const MigrationState& state);
MigrationState begin_migration_run(const std::filesystem::path& db_path);
void touch_phase(const std::filesystem::path& db_path, std::string_view version,
                 std::string_view phase);
void touch_heartbeat(const std::filesystem::path& db_path);
void mark_aborted(const std::filesystem::path& db_path, std::string_view reason);
void mark_timed_out(const std::filesystem::path& db_path, std::string_view version,
                    std::string_view phase);
void mark_completed(const std::filesystem::path& db_path);
std::optional<MigrationBootOutcome> prepare_migration_boot(const std::filesystem::path& db_path);

// Whether an RFC 3339 heartbeat is fresh: parses, is not in the future, under 600 s old.
bool heartbeat_is_fresh(std::string_view heartbeat_at);

std::string user_visible_message(const MigrationState& state);
std::optional<std::string> migration_pending_user_message(const std::filesystem::path& db_path);

}  // namespace corvane::local::db::migration_state
