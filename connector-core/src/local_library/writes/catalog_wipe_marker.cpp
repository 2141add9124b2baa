#include "local_library/writes/catalog_wipe_marker.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "corvane-local/db/migration_lock.hpp"
#include "covers/cover_cache.hpp"
#include "covers/thumb_cache.hpp"
#include "local_library/sources/active_source_state.hpp"
#include "local_library/reads/boot_catalog_snapshot.hpp"
#include "local_library/engine_handle/library_listener.hpp"
#include "local_library/engine_handle/local_core_adapter.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"

namespace corvane::local_library::catalog_wipe_marker {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::local_library::catalog_wipe_marker";
constexpr std::int64_t kStaleAgeMs = 7LL * 24 * 3600 * 1000;
constexpr std::size_t kMaxMarkerBytes = 64 * 1024;
std::filesystem::path local_core_folder() { return auth::app_support_dir() / "local-core"; }

std::string optional_pid(const std::optional<std::uint32_t>& pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

bool claimant_alive(const WipePendingMarker& marker) {
  if (!marker.claimed_pid || *marker.claimed_pid == 0) return false;
  return ::kill(static_cast<pid_t>(*marker.claimed_pid), 0) == 0;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool exists_as_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

void log_already_consumed(const WipePendingMarker& marker) {
  CORVANE_LOG_INFO(kTarget,
                   "[library] wipe_marker_already_consumed request_id={} \u2014 same-session re-init will not re-execute",
                   marker.request_id);
  diagnostic_log::log("info", "library", "wipe_marker_already_consumed",
                      {{"scope", std::string(scope_label(marker.scope))}, {"request_id", marker.request_id}});
}

// A marker that can never be carried out would keep every catalogue gate refusing: it is moved
// aside (kept for a support bundle), logged and dropped.
void set_aside(const std::filesystem::path& path, std::string_view why) {
  const std::filesystem::path aside = path.string() + fmt::format(".rejected-{}", now_unix_ms());
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  if (error) remove_quietly(path);
  CORVANE_LOG_WARN(kTarget, "[library] wipe marker {} set aside ({}) \u2192 {}", path.string(), why,
                   error ? std::string("removed") : aside.string());
  diagnostic_log::log("warn", "library", "wipe_marker_rejected", {{"path", path.string()}, {"reason", std::string(why)}});
}

Result<WipePendingMarker> claim(WipePendingMarker marker) {
  marker.claimed_pid = static_cast<std::uint32_t>(::getpid());
  marker.claimed_at_unix_ms = now_unix_ms();
  if (auto written = write_marker_file(in_progress_path(), marker); !written) return std::move(written).error();
  return marker;
}

Status delete_database_files() {
  const auto db_path = local_core_adapter::local_core_db_path();
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = db_path.string() + suffix;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    if (!std::filesystem::remove(path, error) || error) {
      return Error(fmt::format("failed deleting {}: {}", path.string(),
                               error ? error.message() : std::string("not removed")));
    }
    CORVANE_LOG_INFO(kTarget, "[library] wipe marker deleted database file {}", path.string());
  }
  if (Status made = fs::create_private_dirs(db_path.parent_path()); !made) {
    return Error(fmt::format("failed ensuring local-core dir {} after wipe: {}", db_path.parent_path().string(),
                             made.error().message));
  }
  return {};
}

Status run_scope_work(local_core_adapter::LocalCoreHandle& core, const WipeScope& scope) {
  if (std::holds_alternative<RemoveAll>(scope)) {
    if (auto cleared = sources::write_sources_json_inner({}, sources::SourcesWriteIntent::ExplicitWipe); !cleared) {
      return cleared;
    }
    for (const auto& folder : {thumb_cache::thumbs_dir(), cover_cache::cache_dir()}) {
      std::error_code ignored;
      if (std::filesystem::is_directory(folder, ignored)) std::filesystem::remove_all(folder, ignored);
    }
    (void)local_core_adapter::reset_active_source_paths(core);
  }
  return {};
}

Result<bool> execute_claimed(local_core_adapter::LocalCoreHandle& core, const WipePendingMarker& marker,
                             bool caller_holds_engine_lock, const WipeStepReached& reached) {
  reached(WipeStep::Claimed);
  const std::int64_t raw_age = now_unix_ms() - marker.requested_at_unix_ms;
  const std::int64_t age_ms = std::max<std::int64_t>(raw_age, 0);
  const std::string label(scope_label(marker.scope));
  if (raw_age >= kStaleAgeMs) {
    CORVANE_LOG_ERROR(kTarget, "[library] STALE wipe marker age={}s scope={} request_id={} \u2014 executing anyway",
                      age_ms / 1000, scope_debug(marker.scope), marker.request_id);
    diagnostic_log::log("warn", "library", "wipe_marker_stale_executing",
                        {{"scope", label}, {"request_id", marker.request_id}, {"age_secs", age_ms / 1000}});
  }
  core.wipe_rebuild_active.exchange(true);
  *core.repair_status.lock() = "Rebuilding library";
  if (caller_holds_engine_lock) {
    local_core_adapter::release_catalog_side_state(core);
  } else {
    local_core_adapter::release_catalog_db_handles(core);
  }
  // A dead holder's lock went with it; a live migrator whose run shows no heartbeat is asked
  // to stop before the files it works on are deleted.
  (void)local::db::migration_lock::request_abort_of_hung_holder(local_core_adapter::local_core_db_path());
  if (auto deleted = delete_database_files(); !deleted) return std::move(deleted).error();
  reached(WipeStep::DatabaseDeleted);
  remove_quietly(boot_catalog_snapshot::snapshot_path());
  if (auto done = run_scope_work(core, marker.scope); !done) return std::move(done).error();
  reached(WipeStep::ScopeDone);
  if (auto recorded = write_marker_file(done_path(), marker); !recorded) return std::move(recorded).error();
  reached(WipeStep::DoneWritten);
  // A newer request written while this one ran stays pending: the next start carries it out.
  if (auto pending = read_marker_file(marker_path()); pending && pending->request_id == marker.request_id) {
    std::error_code error;
    std::filesystem::remove(marker_path(), error);
    if (error) return Error(fmt::format("remove wipe marker {}: {}", marker_path().string(), error.message()));
  }
  std::error_code error;
  std::filesystem::remove(in_progress_path(), error);
  if (error) return Error(fmt::format("remove wipe marker {}: {}", in_progress_path().string(), error.message()));
  CORVANE_LOG_INFO(kTarget, "[library] wipe_marker_executed scope={} request_id={} age_ms={}", scope_debug(marker.scope),
                   marker.request_id, age_ms);
  diagnostic_log::log("info", "library", "wipe_marker_executed",
                      {{"scope", label}, {"request_id", marker.request_id}, {"age_ms", age_ms}});
  return true;
}

Result<WipeScope> decode_scope(const nlohmann::json& value) {
  if (!value.is_object()) return Error("scope: expected an object");
  const auto tag = value.find("scope");
  if (tag == value.end() || !tag->is_string()) return Error("scope: missing tag");
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "full_wipe") return WipeScope(FullWipe{});
  if (name == "remove_all") return WipeScope(RemoveAll{});
  if (name == "remove_source") {
    const auto id = value.find("source_id");
    if (id == value.end() || !id->is_string()) return Error("scope: remove_source without source_id");
    return WipeScope(RemoveSource{id->get<std::string>()});
  }
  return Error("scope: unknown variant " + name);
}

}  // namespace

std::string_view scope_label(const WipeScope& scope) {
  if (std::holds_alternative<FullWipe>(scope)) return "full_wipe";
  if (std::holds_alternative<RemoveAll>(scope)) return "remove_all";
  return "remove_source";
}

std::string scope_debug(const WipeScope& scope) {
  if (std::holds_alternative<FullWipe>(scope)) return "FullWipe";
  if (std::holds_alternative<RemoveAll>(scope)) return "RemoveAll";
  return fmt::format("RemoveSource {{ source_id: {:?} }}", std::get<RemoveSource>(scope).source_id);
}

std::filesystem::path marker_path() { return local_core_folder() / "wipe-pending.json"; }
std::filesystem::path in_progress_path() { return local_core_folder() / "wipe-in-progress.json"; }
std::filesystem::path done_path() { return local_core_folder() / "wipe-done.json"; }

std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string encode_marker(const WipePendingMarker& marker) {
  nlohmann::ordered_json scope;
  scope["scope"] = std::string(scope_label(marker.scope));
  if (const auto* source = std::get_if<RemoveSource>(&marker.scope)) scope["source_id"] = source->source_id;
  nlohmann::ordered_json document;
  document["scope"] = std::move(scope);
  document["requestedAtUnixMs"] = marker.requested_at_unix_ms;
  document["requestId"] = marker.request_id;
  if (marker.claimed_pid) document["claimedPid"] = *marker.claimed_pid;
  if (marker.claimed_at_unix_ms) document["claimedAtUnixMs"] = *marker.claimed_at_unix_ms;
  return document.dump(2);
}

Result<WipePendingMarker> decode_marker(std::string_view text) {
  auto parsed = json::parse_strict(text, kMaxMarkerBytes);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object()) return Error("wipe marker: expected an object");
  const auto& document = *parsed;
  WipePendingMarker marker;
  const auto scope = document.find("scope");
  if (scope == document.end()) return Error("wipe marker: missing scope");
  auto decoded = decode_scope(*scope);
  if (!decoded) return std::move(decoded).error();
  marker.scope = std::move(*decoded);
  const auto requested = document.find("requestedAtUnixMs");
  if (requested == document.end() || !requested->is_number_integer()) return Error("wipe marker: missing requestedAtUnixMs");
  marker.requested_at_unix_ms = requested->get<std::int64_t>();
  const auto id = document.find("requestId");
  if (id == document.end() || !id->is_string()) return Error("wipe marker: missing requestId");
  marker.request_id = id->get<std::string>();
  if (const auto pid = document.find("claimedPid"); pid != document.end() && !pid->is_null()) {
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX) return Error("wipe marker: bad claimedPid");
    marker.claimed_pid = pid->get<std::uint32_t>();
  }
  if (const auto at = document.find("claimedAtUnixMs"); at != document.end() && !at->is_null()) {
    if (!at->is_number_integer()) return Error("wipe marker: bad claimedAtUnixMs");
    marker.claimed_at_unix_ms = at->get<std::int64_t>();
  }
  return marker;
}

std::optional<WipePendingMarker> read_marker_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = decode_marker(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

Status write_marker_file(const std::filesystem::path& path, const WipePendingMarker& marker) {
  if (!path.has_parent_path()) return Error("wipe marker path has no parent");
  if (Status made = fs::create_private_dirs(path.parent_path()); !made) {
    return Error("create marker dir: " + made.error().message);
  }
  if (auto written = fs::write_file_atomic(path, encode_marker(marker), fs::FileMode::Private); !written) {
    return Error(fmt::format("write wipe marker {}: {}", path.string(), written.error().message));
  }
  return {};
}

bool already_consumed(std::string_view request_id) {
  const auto done = read_marker_file(done_path());
  return done && done->request_id == request_id;
}

bool wipe_marker_in_flight() { return exists_as_file(marker_path()) || exists_as_file(in_progress_path()); }

Result<WipePendingMarker> write_wipe_pending_marker(const WipeScope& scope) {
  if (std::holds_alternative<RemoveSource>(scope)) {
    return Error("a wipe marker for one source is refused: it would delete the whole catalogue");
  }
  WipePendingMarker marker{scope, now_unix_ms(), random::uuid_v4_text(), std::nullopt, std::nullopt};
  if (auto written = write_marker_file(marker_path(), marker); !written) return std::move(written).error();
  CORVANE_LOG_INFO(kTarget, "[library] wipe marker written scope={} request_id={}", scope_debug(scope), marker.request_id);
  diagnostic_log::log("info", "library", "wipe_marker_written",
                      {{"scope", std::string(scope_label(scope))},
                       {"request_id", marker.request_id},
                       {"requested_at_unix_ms", marker.requested_at_unix_ms}});
  return marker;
}

Result<bool> execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core,
                                                 bool caller_holds_engine_lock) {
  return execute_pending_wipe_marker_at_boot(core, caller_holds_engine_lock, [](WipeStep) {});
}

Result<bool> execute_pending_wipe_marker_at_boot(local_core_adapter::LocalCoreHandle& core,
                                                 bool caller_holds_engine_lock, const WipeStepReached& reached) {
  const bool pending_exists = exists_as_file(marker_path());
  const bool in_progress_exists = exists_as_file(in_progress_path());
  if (auto done = read_marker_file(done_path())) {
    if (!pending_exists && !in_progress_exists) {
      log_already_consumed(*done);
      return false;
    }
    if (auto pending = read_marker_file(marker_path()); pending && pending->request_id == done->request_id) {
      remove_quietly(marker_path());
      log_already_consumed(*done);
      return false;
    }
    if (auto claimed = read_marker_file(in_progress_path()); claimed && claimed->request_id == done->request_id) {
      remove_quietly(in_progress_path());
      log_already_consumed(*done);
      return false;
    }
  }
  if (in_progress_exists) {
    auto claimed = read_marker_file(in_progress_path());
    if (!claimed) {
      set_aside(in_progress_path(), "unreadable in-progress marker");
    } else if (already_consumed(claimed->request_id)) {
      remove_quietly(in_progress_path());
      log_already_consumed(*claimed);
      return false;
    } else if (claimant_alive(*claimed)) {
      CORVANE_LOG_INFO(kTarget, "[library] wipe_marker_claim_held request_id={} pid={} \u2014 skipping duplicate execute",
                       claimed->request_id, optional_pid(claimed->claimed_pid));
      return false;
    } else {
      CORVANE_LOG_WARN(kTarget, "[library] wipe_marker_reclaim request_id={} stale_pid={} \u2014 crash resume",
                       claimed->request_id, optional_pid(claimed->claimed_pid));
      auto reclaimed = claim(std::move(*claimed));
      if (!reclaimed) return std::move(reclaimed).error();
      return execute_claimed(core, *reclaimed, caller_holds_engine_lock, reached);
    }
  }
  if (!exists_as_file(marker_path())) return false;
  const auto pending = read_marker_file(marker_path());
  if (!pending) {
    set_aside(marker_path(), "unreadable pending marker");
    return false;
  }
  if (std::holds_alternative<RemoveSource>(pending->scope)) {
    set_aside(marker_path(), "one-source wipe would delete the whole catalogue");
    return false;
  }
  std::error_code error;
  std::filesystem::rename(marker_path(), in_progress_path(), error);
  if (error) {
    if (auto claimed = read_marker_file(in_progress_path());
        claimed && (already_consumed(claimed->request_id) || claimant_alive(*claimed))) {
      log_already_consumed(*claimed);
      return false;
    }
    return Error(fmt::format("consume wipe marker {} -> {}: {}", marker_path().string(), in_progress_path().string(),
                             error.message()));
  }
  auto consumed = read_marker_file(in_progress_path());
  if (!consumed) return Error("wipe-in-progress unreadable after consume");
  if (already_consumed(consumed->request_id)) {
    remove_quietly(in_progress_path());
    log_already_consumed(*consumed);
    return false;
  }
  auto claimed = claim(std::move(*consumed));
  if (!claimed) return std::move(claimed).error();
  CORVANE_LOG_INFO(kTarget, "[library] wipe_marker_consumed request_id={} \u2014 pending\u2192in-progress pid={}",
                   claimed->request_id, ::getpid());
  diagnostic_log::log("info", "library", "wipe_marker_consumed",
                      {{"scope", std::string(scope_label(claimed->scope))},
                       {"request_id", claimed->request_id},
                       {"claimed_pid", ::getpid()}});
  return execute_claimed(core, *claimed, caller_holds_engine_lock, reached);
}

}  // namespace corvane::local_library::catalog_wipe_marker
