#include "corvane-local/db/migration_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "corvane-local/db/lock_liveness.hpp"
#include "common/tracing.hpp"

namespace corvane::local::db::migration_state {
namespace {

constexpr std::string_view kTarget = "corvane_local::db::migration_state";
constexpr std::uint64_t kGiB = 1ull << 30;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::string now_text() { return time::rfc3339_utc_millis(time::system_clock().now_system()); }

std::optional<MigrationRunStatus> parse_status(std::string_view text) {
  if (text == "in_progress") return MigrationRunStatus::InProgress;
  if (text == "completed") return MigrationRunStatus::Completed;
  if (text == "aborted") return MigrationRunStatus::Aborted;
  if (text == "timed_out") return MigrationRunStatus::TimedOut;
  return std::nullopt;
}

std::optional<std::uint64_t> catalogue_size(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("None");
}

// Parses RFC 3339 date-times with an optional fraction and a "Z" or numeric offset.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second, consumed = 0;
  const std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  return time_point_cast<system_clock::duration>(at + nanoseconds(nanos));
}

void write_or_warn(const std::filesystem::path& db_path, const MigrationState& state,
                   std::string_view warning, std::vector<tracing::Field> fields) {
  if (auto written = write_state(db_path, state); !written) {
    fields.push_back({"error", written.error().message});
    tracing::emit(tracing::Level::Warn, kTarget, std::string(warning), std::move(fields));
  }
}

MigrationState stored_or_new(const std::filesystem::path& db_path) {
  if (auto state = read_state(db_path)) return *state;
  return begin_migration_run(db_path);
}

}  // namespace

std::string_view status_text(MigrationRunStatus status) {
  switch (status) {
    case MigrationRunStatus::InProgress: return "in_progress";
    case MigrationRunStatus::Completed: return "completed";
    case MigrationRunStatus::Aborted: return "aborted";
    case MigrationRunStatus::TimedOut: return "timed_out";
  }
  return "in_progress";
}

std::filesystem::path state_file_path(const std::filesystem::path& db_path) {
  return lock_liveness::sibling_path(db_path, ".migrate.state.json");
}

std::uint64_t watchdog_timeout_secs_for(const std::filesystem::path& db_path) {
  const auto size = catalogue_size(db_path);
  if (!size) return 1200;
  return 900 + 300 * std::max<std::uint64_t>(1, *size / kGiB);
}

std::string serialize_state(const MigrationState& state) {
  nlohmann::ordered_json object;
  object["status"] = status_text(state.status);
  object["phase"] = state.phase;
  object["version"] = state.version;
  object["pid"] = state.pid;
  object["started_at"] = state.started_at;
  object["heartbeat_at"] = state.heartbeat_at;
  object["attempt"] = state.attempt;
  object["watchdog_timeout_secs"] = state.watchdog_timeout_secs;
  if (state.abort_reason) object["abort_reason"] = *state.abort_reason;
  if (state.db_bytes) object["db_bytes"] = *state.db_bytes;
  return object.dump(2);
}

std::optional<MigrationState> parse_state(std::string_view text) {
  auto parsed = json::parse_strict(text, 1024 * 1024);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& object = *parsed;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto unsigned_of = [&](const char* key,
                               std::uint64_t max) -> std::optional<std::uint64_t> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > max) return std::nullopt;
    return value;
  };
  constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
  auto status_field = text_of("status");
  auto phase = text_of("phase");
  auto version = text_of("version");
  auto pid = unsigned_of("pid", u32);
  auto started_at = text_of("started_at");
  auto heartbeat_at = text_of("heartbeat_at");
  auto attempt = unsigned_of("attempt", u32);
  auto budget = unsigned_of("watchdog_timeout_secs", u64);
  if (!status_field || !phase || !version || !pid || !started_at || !heartbeat_at || !attempt ||
      !budget) {
    return std::nullopt;
  }
  auto status = parse_status(*status_field);
  if (!status) return std::nullopt;
  MigrationState state{*status, *phase, *version, static_cast<std::uint32_t>(*pid), *started_at,
                       *heartbeat_at, static_cast<std::uint32_t>(*attempt), *budget,
                       std::nullopt, std::nullopt};
  if (object.contains("abort_reason")) {
    auto reason = text_of("abort_reason");
    if (!reason) return std::nullopt;
    state.abort_reason = *reason;
  }
  if (object.contains("db_bytes")) {
    auto bytes = unsigned_of("db_bytes", u64);
    if (!bytes) return std::nullopt;
    state.db_bytes = *bytes;
  }
  return state;
}

std::optional<MigrationState> read_state(const std::filesystem::path& db_path) {
  auto text = fs::read_file(state_file_path(db_path), 1024 * 1024);
  if (!text) return std::nullopt;
  return parse_state(*text);
}

Status write_state(const std::filesystem::path& db_path, const MigrationState& state) {
  const auto path = state_file_path(db_path);
  if (path.has_parent_path()) {
    if (auto dirs = fs::create_private_dirs(path.parent_path()); !dirs) return dirs;
  }
  // Replaced atomically: a reader (the other program) never sees a half-written record.
  return fs::write_file_atomic(path, serialize_state(state), fs::FileMode::Private);
}

MigrationState begin_migration_run(const std::filesystem::path& db_path) {
  std::uint32_t attempt = 1;
  if (auto previous = read_state(db_path);
      previous && (previous->status == MigrationRunStatus::Aborted ||
                   previous->status == MigrationRunStatus::TimedOut)) {
    attempt = previous->attempt == std::numeric_limits<std::uint32_t>::max() ? previous->attempt
                                                                              : previous->attempt + 1;
  }
  const std::string now = now_text();
  MigrationState state{MigrationRunStatus::InProgress, "migration:boot", "", self_pid(), now, now,
                       attempt, watchdog_timeout_secs_for(db_path), std::nullopt,
                       catalogue_size(db_path)};
  write_or_warn(db_path, state, "[migration] failed writing migrate.state.json at run start",
                {{"path", state_file_path(db_path).string()}});
  tracing::emit(tracing::Level::Info, kTarget, "[migration] run started",
              {{"attempt", state.attempt},
               {"watchdog_timeout_secs", state.watchdog_timeout_secs},
               {"db_bytes", optional_number(state.db_bytes)}});
  return state;
}

void touch_phase(const std::filesystem::path& db_path, std::string_view version,
                 std::string_view phase) {
  MigrationState state = stored_or_new(db_path);
  state.status = MigrationRunStatus::InProgress;
  state.phase = phase;
  state.version = version;
  state.pid = self_pid();
  state.heartbeat_at = now_text();
  write_or_warn(db_path, state, "[migration] failed writing phase heartbeat",
                {{"version", std::string(version)}, {"phase", std::string(phase)}});
  tracing::emit(tracing::Level::Info, kTarget, "[migration] phase",
              {{"version", std::string(version)},
               {"phase", std::string(phase)},
               {"attempt", state.attempt}});
}

void touch_heartbeat(const std::filesystem::path& db_path) {
  auto state = read_state(db_path);
  if (!state || state->status != MigrationRunStatus::InProgress) return;
  state->heartbeat_at = now_text();
  (void)write_state(db_path, *state);
}

void mark_aborted(const std::filesystem::path& db_path, std::string_view reason) {
  MigrationState state = stored_or_new(db_path);
  state.status = MigrationRunStatus::Aborted;
  state.abort_reason = std::string(reason);
  state.heartbeat_at = now_text();
  write_or_warn(db_path, state, "[migration] failed recording aborted state", {});
  tracing::emit(tracing::Level::Warn, kTarget, "[migration] aborted",
              {{"version", state.version},
               {"phase", state.phase},
               {"attempt", state.attempt},
               {"reason", std::string(reason)}});
}

void mark_timed_out(const std::filesystem::path& db_path, std::string_view version,
                    std::string_view phase) {
  MigrationState state = stored_or_new(db_path);
  state.status = MigrationRunStatus::TimedOut;
  state.version = version;
  state.phase = phase;
  state.abort_reason =
      "migration watchdog exceeded " + std::to_string(state.watchdog_timeout_secs) + "s";
  state.heartbeat_at = now_text();
  write_or_warn(db_path, state, "[migration] failed recording timed-out state", {});
  tracing::emit(tracing::Level::Warn, kTarget, "[migration] timed out",
              {{"version", state.version},
               {"phase", state.phase},
               {"attempt", state.attempt},
               {"watchdog_timeout_secs", state.watchdog_timeout_secs}});
}

void mark_completed(const std::filesystem::path& db_path) {
  const auto path = state_file_path(db_path);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;
  if (!std::filesystem::remove(path, error) && error) {
    tracing::emit(tracing::Level::Warn, kTarget,
                "[migration] failed removing migrate.state.json after success",
                {{"path", path.string()}, {"error", error.message()}});
    return;
  }
  tracing::emit(tracing::Level::Info, kTarget, "[migration] completed — removed migrate.state.json");
}

bool heartbeat_is_fresh(std::string_view heartbeat_at) {
  const auto at = parse_rfc3339(heartbeat_at);
  if (!at) return false;
  const auto now = time::system_clock().now_system();
  if (*at > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <
         static_cast<std::int64_t>(kHeartbeatStaleSecs);
}

std::optional<MigrationBootOutcome> prepare_migration_boot(const std::filesystem::path& db_path) {
  auto state = read_state(db_path);
  if (!state) return std::nullopt;
  const auto decide = [](const MigrationState& s,
                         std::optional<std::string> reason) -> MigrationBootOutcome {
    if (s.attempt >= 2 && !s.version.empty()) {
      return Exhausted{s.version, reason.value_or(s.abort_reason.value_or(
                                      "migration resume attempts exhausted"))};
    }
    return Resume{s.version, s.attempt};
  };
  switch (state->status) {
    case MigrationRunStatus::Aborted:
    case MigrationRunStatus::TimedOut:
      return decide(*state, std::nullopt);
    case MigrationRunStatus::Completed: {
      std::error_code ignored;
      std::filesystem::remove(state_file_path(db_path), ignored);
      return std::nullopt;
    }
    case MigrationRunStatus::InProgress: {
      const bool alive = lock_liveness::is_pid_alive(state->pid);
      if (alive && heartbeat_is_fresh(state->heartbeat_at)) return std::nullopt;
      const std::string reason = alive ? "previous migration heartbeat stale (wedged)"
                                       : "previous migration holder PID dead";
      mark_aborted(db_path, reason);
      const MigrationState after = read_state(db_path).value_or(*state);
      return decide(after, reason + " — resume attempts exhausted for " + after.version);
    }
  }
  return std::nullopt;
}

std::string user_visible_message(const MigrationState& state) {
  switch (state.status) {
    case MigrationRunStatus::InProgress:
      if (!state.version.empty()) {
        return "Library repair in progress — upgrading catalog (step " + state.version +
               "). Browse is read-only until this finishes.";
      }
      return "Library repair in progress — upgrading your local catalog. Browse is read-only "
             "until this finishes.";
    case MigrationRunStatus::Completed:
      return {};
    case MigrationRunStatus::Aborted:
      if (state.attempt <= 1) {
        return "Library repair needed — a prior catalog upgrade did not finish (" + state.version +
               "). Retrying…";
      }
      return "Library repair needed — catalog upgrade failed repeatedly at " + state.version +
             ". Rebuilding the library index.";
    case MigrationRunStatus::TimedOut:
      return "Library repair needed — catalog upgrade timed out at " + state.version + " (" +
             state.phase + "). Retrying on next launch.";
  }
  return {};
}

std::optional<std::string> migration_pending_user_message(const std::filesystem::path& db_path) {
  auto state = read_state(db_path);
  if (!state) return std::nullopt;
  return user_visible_message(*state);
}

}  // namespace corvane::local::db::migration_state
