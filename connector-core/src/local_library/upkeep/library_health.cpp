#include "local_library/upkeep/library_health.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "corvane-local/catalog/catalog_counts.hpp"
#include "corvane-local/catalog/catalog_meta.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "local_library/engine_handle/catalog_init_gate.hpp"
#include "local_library/commands/catalog_info_commands.hpp"
#include "local_library/commands/catalog_reads.hpp"
#include "local_library/commands/catalog_stats.hpp"
#include "local_library/commands/library_reads.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/library_sqlite.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/reads/read_governance.hpp"
#include "local_library/scan_orchestration/scan_session.hpp"
#include "local_library/sources/sources.hpp"
#include "local_library/upkeep/stable_id_upkeep.hpp"
#include "local_library/upkeep/stoppable_sleep.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::health {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "local_library::health";

struct Probe {
  std::int64_t catalog_version = 1, albums = 0, tracks = 0, mapped = 0, unresolved = 0, dirs_skipped = 0;
  bool scan_history_exists = false;
};

std::int64_t value_or(const Result<std::optional<std::int64_t>>& value, std::int64_t fallback) {
  return value && *value ? **value : fallback;
}

std::int64_t count_or(sqlite::Database& db, std::string_view sql, std::int64_t fallback) {
  return value_or(db.query_optional<std::int64_t>(sql), fallback);
}

Result<Probe> probe_catalog(local_core_adapter::LocalCoreHandle& core) {
  return commands::with_catalog_read_for_health<Probe>(core, [](sqlite::Database& db) -> Result<Probe> {
    auto stats = commands::catalog_stats(db);
    if (!stats) return std::move(stats).error();
    Probe probe;
    probe.albums = stats->albums;
    probe.tracks = stats->tracks;
    probe.catalog_version = value_or(local::catalog::read_catalog_version_number(db), 1);
    probe.scan_history_exists = value_or(local::catalog_counts::count_complete_scan_runs(db), 0) > 0;
    probe.mapped = count_or(db, "SELECT COUNT(*) FROM legacy_id_map", 0);
    probe.unresolved =
        count_or(db, "SELECT COUNT(*) FROM legacy_id_map WHERE local_stable_id IS NULL OR TRIM(local_stable_id) = ''", 0);
    probe.dirs_skipped = value_or(local::catalog_counts::count_dirs_skipped_by_incomplete_latest_runs(db), 0);
    return probe;
  });
}

Result<std::optional<std::string>> sample_album_stable_id(local_core_adapter::LocalCoreHandle& core) {
  return commands::with_priority_catalog_read<std::optional<std::string>>(
      core, [](sqlite::Database& db) -> Result<std::optional<std::string>> {
        auto sampled = db.query_optional<std::string>(
            "SELECT stable_id FROM stable_ids WHERE entity_type = 'album' AND TRIM(COALESCE(stable_id, '')) <> '' "
            "ORDER BY row_id LIMIT 1");
        if (!sampled) return Error("health stable_id sample query failed: " + sampled.error().message);
        return *sampled;
      });
}

bool detail_indicates_no_rows(std::string_view text) {
  const std::string lower = ascii::lower(text);
  return lower.find("query returned no rows") != std::string::npos || lower.find("returned no rows") != std::string::npos;
}

RoundtripDetail roundtrip_with_retry(local_core_adapter::LocalCoreHandle& core, std::int64_t albums) {
  RoundtripDetail first = stable_id_roundtrip_once(core, albums);
  const auto* failed = std::get_if<RoundtripFailed>(&first);
  if (!std::holds_alternative<RoundtripBusy>(first) && !(failed && is_lock_contention(failed->detail))) return first;
  std::this_thread::sleep_for(5s);
  return stable_id_roundtrip_once(core, albums);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : "; ") + text;
  return out;
}

// The body's answer. Its thread holds it, so a body given up after the budget still has
// somewhere to write.
struct BodyAnswer {
  std::mutex mutex;  // guards outcome
  std::condition_variable_any answered;
  std::optional<Result<HealthSummary>> outcome;
};

// One run under the budget on the calling task's thread, the body on a thread of its own. The
// owner's stop ends the wait, and nothing is applied then.
void run_health_check_within_budget(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                                    std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = std::make_shared<BodyAnswer>();
  // The body is abandoned, not stopped, when the budget runs out: its reads end on their own,
  // and its share keeps the handle they read alive until then.
  std::thread([answer, core] {
    std::optional<Result<HealthSummary>> outcome;
    try {
      outcome = run_health_check_body(*core);
    } catch (const std::exception& error) {
      outcome = Result<HealthSummary>(Error(std::string("health check task failed: ") + error.what()));
    }
    std::lock_guard lock(answer->mutex);
    answer->outcome = std::move(outcome);
    answer->answered.notify_all();
  }).detach();
  std::optional<Result<HealthSummary>> outcome;
  {
    std::unique_lock lock(answer->mutex);
    (void)answer->answered.wait_for(lock, stop, kHealthBudget, [&] { return answer->outcome.has_value(); });
    if (stop.stop_requested()) return;
    outcome = std::move(answer->outcome);
  }
  if (!outcome) {
    CORVANE_LOG_WARN(kTarget, "Local library health check timed out after {}s \u2014 deferring heavy checks",
                     kHealthBudget.count());
    HealthSummary budget;
    budget.message = fmt::format("Corvane is still indexing your library \u2014 health check deferred ({}s budget)",
                                 kHealthBudget.count());
    budget.roundtrip_busy = true;
    outcome = budget;
    // The run's own counts never meet the census (a busy round trip needs an album): a run that
    // ran out of budget knowing nothing, with no scan to explain it, does.
    emit_init_wedge_census_if_applicable(0, 0, budget.roundtrip_busy, scan_session::library_scan_session_active(*core));
  }
  apply_health_check_result(core, *outcome, started);
}

void schedule_retry_when_scan_idle(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  if (core->health_retry_scheduled.exchange(true)) return;
  // The retry is one of the handle's own tasks and holds a share of it for the body it starts.
  auto started = core->tasks.spawn("health-retry", [core](std::stop_token stop) {
    // Cleared on every way out, and only after the retry's own run: its deferral starts no
    // further retry.
    struct ClearScheduled {
      std::atomic<bool>& scheduled;
      ~ClearScheduled() { scheduled.store(false); }
    } clear{core->health_retry_scheduled};
    while (scan_session::library_scan_session_active(*core) ||
           catalog_init_gate::state(*core) == catalog_init_gate::GateState::Pending) {
      if (!sleep_unless_stopped(stop, 500ms)) return;
    }
    if (!sleep_unless_stopped(stop, 250ms)) return;
    run_health_check_within_budget(core, stop);
  });
  // No task (no thread, or the owner is stopping): no retry, and a later deferral may schedule one.
  if (!started) core->health_retry_scheduled.store(false);
}

}  // namespace


bool is_lock_contention(std::string_view text) {
  const std::string lower = ascii::lower(text);
  for (std::string_view needle : {"database is locked", "sqlite_busy", "sqlite busy", "busy timeout"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

void emit_init_wedge_census_if_applicable(std::int64_t albums, std::int64_t tracks, bool roundtrip_busy,
                                          bool scan_active) {
  if (tracks > 0 || albums > 0 || scan_active || !roundtrip_busy) return;
  diagnostic_log::log("info", "library", "init_wedge_census",
                      nlohmann::json{{"class", "busy_no_scan_zero_total"},
                                     {"count", 1},
                                     {"stats_albums", albums},
                                     {"total_tracks", tracks}});
}

RoundtripDetail stable_id_roundtrip_once(local_core_adapter::LocalCoreHandle& core, std::int64_t album_count) {
  if (scan_session::library_scan_session_active(core)) return RoundtripNotApplicable{"scan walk active"};
  if (album_count < 1) return RoundtripNotApplicable{"album count zero"};
  auto sampled = sample_album_stable_id(core);
  if (!sampled) {
    if (is_lock_contention(sampled.error().message)) return RoundtripBusy{};
    return RoundtripFailed{sampled.error().message};
  }
  if (!*sampled) return RoundtripPassed{};
  auto detail = commands::local_library_get_album(core, **sampled);
  if (!detail) {
    const std::string& text = detail.error().message;
    if (detail_indicates_no_rows(text)) return RoundtripNotApplicable{"album row not yet materialized"};
    if (is_lock_contention(text)) return RoundtripBusy{};
    return RoundtripFailed{text};
  }
  const auto album = detail->find("album");
  std::string got;
  if (album != detail->end() && album->is_object() && album->contains("id") && (*album)["id"].is_string()) {
    got = (*album)["id"].get<std::string>();
  }
  if (got == **sampled) return RoundtripPassed{};
  return RoundtripMismatch{**sampled, got};
}

Result<HealthSummary> run_health_check_body(local_core_adapter::LocalCoreHandle& core) {
  if (auto failed = local_core_adapter::local_core_init_failed_message(core)) {
    HealthSummary summary;
    summary.message = *failed;
    summary.failed_checks = 1;
    return summary;
  }
  auto folders = commands::with_catalog_read_for_health<std::int64_t>(core, [](sqlite::Database& db) -> Result<std::int64_t> {
    auto counted = local::catalog_counts::count_enabled_folders(db);
    if (!counted) return Error("folder count failed: " + counted.error().message);
    return *counted;
  });
  if (!folders) return std::move(folders).error();
  if (*folders == 0) {
    HealthSummary summary;
    summary.version = 1;
    summary.smoke_ok = true;
    summary.roundtrip_ok = true;
    return summary;
  }
  std::int64_t failures = 0;
  std::vector<std::string> texts;
  // Smoke: the web view's first calls, each framed as the command would be. Only the version
  // command's error and the ping's count; the other answers are not looked at.
  std::optional<std::string> smoke_error;
  {
    const auto started = std::chrono::steady_clock::now();
    commands::log_entry("local_library_get_version");
    if (auto version = commands::local_library_get_version(core); version) {
      commands::log_ok("local_library_get_version", started);
    } else {
      commands::log_err("local_library_get_version", started, version.error().message);
      smoke_error = version.error().message;
    }
  }
  if (!smoke_error) {
    auto started = std::chrono::steady_clock::now();
    commands::log_entry("local_library_get_capabilities");
    (void)commands::local_library_get_capabilities();
    commands::log_ok("local_library_get_capabilities", started);
    started = std::chrono::steady_clock::now();
    commands::log_entry("local_library_list_sources");
    // The command answers an empty list when the file cannot be read: it never fails.
    (void)sources::read_sources_json();
    commands::log_ok("local_library_list_sources", started);

    auto ping = commands::with_catalog_read_for_health<std::int64_t>(core, [](sqlite::Database& db) -> Result<std::int64_t> {
      auto pinged = db.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master LIMIT 1");
      if (!pinged) return Error("health catalog ping failed: " + pinged.error().message);
      return pinged->value_or(0);
    });
    if (!ping) smoke_error = ping.error().message;
  }
  HealthSummary summary;
  summary.smoke_ok = !smoke_error;
  if (smoke_error) {
    ++failures;
    texts.push_back("smoke check failed: " + *smoke_error);
  }
  auto probe = probe_catalog(core);
  if (!probe) return std::move(probe).error();
  summary.version = probe->catalog_version;
  if (summary.version < 1) {
    ++failures;
    texts.push_back(fmt::format("catalog version invalid: {}", summary.version));
  }
  const bool scanning = scan_session::library_scan_session_active(core);
  if (probe->albums < 1 && probe->scan_history_exists && !scanning) {
    ++failures;
    texts.push_back("scan history exists but album count is zero");
  }
  RoundtripDetail verdict = RoundtripNotApplicable{scanning ? "scan walk active" : "album count zero"};
  if (probe->albums >= 1 && !scanning) verdict = roundtrip_with_retry(core, probe->albums);
  bool repaired = false;
  if (std::holds_alternative<RoundtripPassed>(verdict) || std::holds_alternative<RoundtripNotApplicable>(verdict)) {
    summary.roundtrip_ok = true;
  } else if (std::holds_alternative<RoundtripBusy>(verdict)) {
    summary.roundtrip_busy = true;
    CORVANE_LOG_WARN(kTarget, "stable id roundtrip skipped \u2014 library database busy (scan in progress)");
  } else if (const auto* failed = std::get_if<RoundtripFailed>(&verdict)) {
    ++failures;
    texts.push_back(fmt::format(
        "stable id roundtrip failed with {} albums present: {} \u2014 restart Corvane; if this persists, contact support.",
        probe->albums, failed->detail));
  } else {
    const auto& mismatch = std::get<RoundtripMismatch>(verdict);
    const std::string mismatch_text = fmt::format(
        "stable id roundtrip mismatch with {} albums present (expected {}, got {}) \u2014 restart Corvane; if this "
        "persists, contact support.",
        probe->albums, mismatch.expected, mismatch.got);
    bool fixed = false;
    if (summary.smoke_ok) {
      auto reconciled = commands::reconcile_stable_id_by_stable_id(core, mismatch.expected);
      if (reconciled && *reconciled) {
        repaired = true;
        const RoundtripDetail again = stable_id_roundtrip_once(core, probe->albums);
        fixed = std::holds_alternative<RoundtripPassed>(again) || std::holds_alternative<RoundtripNotApplicable>(again);
        summary.roundtrip_ok = fixed;
        summary.roundtrip_busy = std::holds_alternative<RoundtripBusy>(again);
        fixed = fixed || summary.roundtrip_busy;
      }
    }
    // A mismatch the reconcile did not mend is a failure: the id the web view holds is wrong.
    if (!fixed) {
      repaired = false;
      ++failures;
      texts.push_back(mismatch_text);
    }
  }
  if (repaired && failures == 0) {
    summary.message = "library index reference repaired";
  } else if (failures == 0 && summary.roundtrip_busy) {
    summary.message = fmt::format("Corvane is still indexing your library ({} files) \u2014 this clears on its own.",
                                  probe->tracks);
  } else if (failures == 0) {
    if (probe->dirs_skipped >= 1) {
      summary.message = fmt::format("last scan incomplete \u2014 {} folders skipped", probe->dirs_skipped);
    }
  } else {
    summary.message = "Local library health check failed: " + joined(texts);
  }
  summary.stats_albums = probe->albums;
  summary.scan_history_exists = probe->scan_history_exists;
  summary.mapped_legacy_count = probe->mapped;
  summary.unresolved_legacy_count = probe->unresolved;
  summary.failed_checks = failures;
  emit_init_wedge_census_if_applicable(probe->albums, probe->tracks, summary.roundtrip_busy, scanning);
  return summary;
}

Status set_health_status(std::string_view status, const std::optional<std::string>& message, std::int64_t mapped,
                         std::int64_t unresolved) {
  auto db = library_sqlite::open_library_connection(false);
  if (!db) return std::move(db).error();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto stored = db->execute(
      "INSERT INTO local_library_health(id, status, message, last_run_at, mapped_legacy_count, unresolved_legacy_count) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET status = excluded.status, "
      "message = excluded.message, last_run_at = excluded.last_run_at, "
      "mapped_legacy_count = excluded.mapped_legacy_count, unresolved_legacy_count = excluded.unresolved_legacy_count",
      std::string(status), message, now, mapped, unresolved);
  if (!stored) return Error("set health status failed: " + stored.error().message);
  return {};
}

void apply_health_check_result(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core,
                               const Result<HealthSummary>& outcome, std::chrono::steady_clock::time_point started) {
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  const bool busy = scan_session::library_scan_session_active(*core) || library_repair_status(*core).has_value();
  if (!outcome) {
    // A catalogue that refuses reads while it opens or migrates is expected at start: the
    // check waits for it instead of reporting a fault.
    if (busy || read_governance::is_library_busy_refusal(outcome.error().message)) {
      CORVANE_LOG_INFO(kTarget, "Local library health check error deferred during scan/migration elapsed_ms={} error={}",
                       elapsed_ms, outcome.error().message);
      schedule_retry_when_scan_idle(core);
      return;
    }
    (void)set_health_status("failed", outcome.error().message, 0, 0);
    CORVANE_LOG_ERROR(kTarget, "Local library health check failed elapsed_ms={} error={}", elapsed_ms,
                      outcome.error().message);
    return;
  }
  const HealthSummary& summary = *outcome;
  const bool troubled = summary.failed_checks > 0 || summary.roundtrip_busy;
  if ((busy && troubled) || (!busy && summary.failed_checks == 0 && summary.roundtrip_busy)) {
    CORVANE_LOG_INFO(kTarget, "Local library health check deferred (scan busy) elapsed_ms={} message={}", elapsed_ms,
                     summary.message.value_or("none"));
    schedule_retry_when_scan_idle(core);
  } else {
    (void)set_health_status(summary.failed_checks > 0 ? "degraded" : "ok", summary.message,
                            summary.mapped_legacy_count, summary.unresolved_legacy_count);
  }
  CORVANE_LOG_INFO(kTarget,
                   "Local library health check completed elapsed_ms={} smoke_ok={} version={} stats_albums={} "
                   "scan_history_exists={} roundtrip_ok={} roundtrip_busy={} mapped_legacy_count={} "
                   "unresolved_legacy_count={} failed_checks={}",
                   elapsed_ms, summary.smoke_ok, summary.version, summary.stats_albums, summary.scan_history_exists,
                   summary.roundtrip_ok, summary.roundtrip_busy, summary.mapped_legacy_count,
                   summary.unresolved_legacy_count, summary.failed_checks);
}

void run_health_check_async(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  // Not started (no thread, or the owner is stopping): no run, as after the owner's stop.
  (void)core->tasks.spawn("health-check", [core](std::stop_token stop) { run_health_check_within_budget(core, stop); });
}

void enable_health_check_after_scans(local_core_adapter::LocalCoreHandle& core) {
  core.health_check_after_scans.store(true);
}

void run_health_check_after_scan_complete(const std::shared_ptr<local_core_adapter::LocalCoreHandle>& core) {
  if (!core->health_check_after_scans.load()) return;
  CORVANE_LOG_INFO(kTarget, "Scheduling post-scan health check re-run");
  run_health_check_async(core);
}

}  // namespace corvane::local_library::health
