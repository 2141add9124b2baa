#include "local_library/sources/source_canonicalize.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include <thread>

#include <fmt/core.h>

#include "corvane-local/io.hpp"
#include "diagnostics/startup_timing.hpp"
#include "corvane-local/paths.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/sources.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::local_library::source_canonicalize {
namespace {

constexpr std::string_view kTarget = "local_library::source_canonicalize";

Result<std::filesystem::path> resolve_bounded(const std::string& path) {
  return local::io::run_with_timeout<std::filesystem::path>(
      kResolveLimit, [path]() -> Result<std::filesystem::path> {
        std::error_code error;
        auto canonical = std::filesystem::canonical(path, error);
        if (error) return Error("canonicalize failed: " + error.message());
        return canonical;
      });
}

}  // namespace

void register_source_ids(SourceCanonPhases& registry, const std::vector<std::string>& ids) {
  std::lock_guard lock(registry.mutex);
  for (const auto& id : ids) registry.phases.try_emplace(id, SourceCanonPhase::Queued);
}

void set_source_phase(SourceCanonPhases& registry, const std::string& id, SourceCanonPhase phase) {
  {
    std::lock_guard lock(registry.mutex);
    registry.phases[id] = phase;
  }
  registry.changed.notify_all();
}

std::optional<SourceCanonPhase> source_phase(SourceCanonPhases& registry, const std::string& id) {
  std::lock_guard lock(registry.mutex);
  auto found = registry.phases.find(id);
  if (found == registry.phases.end()) return std::nullopt;
  return found->second;
}

void wait_for_source_canonicalize(SourceCanonPhases& registry, const std::vector<std::string>& ids) {
  std::unique_lock lock(registry.mutex);
  for (const auto& id : ids) {
    registry.changed.wait(lock, [&] {
      auto found = registry.phases.find(id);
      return found == registry.phases.end() || is_settled(found->second);
    });
  }
}

void append_canonical_jail_path(app_state_lock::AppStateLock& state, std::filesystem::path path) {
  auto locked = state.lock();
  if (!locked) return;
  auto& roots = locked.value()->canonical_jail_paths;
  const std::string key = local::paths::canonical_path_key(local::paths::storage_path_string(path));
  for (const auto& root : roots) {
    if (local::paths::canonical_path_key(local::paths::storage_path_string(root)) == key) return;
  }
  roots.push_back(std::move(path));
}

void canonicalize_library_sources_for_jail(SourceCanonPhases& registry, app_state_lock::AppStateLock& state) {
  auto list = sources::read_sources_json();
  if (!list) {
    CORVANE_LOG_WARN(kTarget, "[Setup] source canonicalize skipped — read failed: {}", list.error().message);
    return;
  }
  std::vector<std::string> ids;
  for (const auto& source : *list) ids.push_back(source.id);
  register_source_ids(registry, ids);
  auto phase = boot_e4_timing::phase_scope_with_detail("source_canonicalize", "configured=" + std::to_string(list->size()));
  std::size_t ready = 0;
  std::size_t pending = 0;
  bool changed = false;
  for (auto& source : *list) {
    set_source_phase(registry, source.id, SourceCanonPhase::Canonicalizing);
    auto canonical = resolve_bounded(source.path);
    if (canonical) {
      append_canonical_jail_path(state, *canonical);
      if (source.status == "pending") {
        source.status = "online";
        changed = true;
      }
      ++ready;
      set_source_phase(registry, source.id, SourceCanonPhase::Ready);
      boot_e4_timing::phase_event("source_canonicalize_path", "id=" + source.id + " outcome=ready");
      continue;
    }
    std::string reason = canonical.error().message;
    if (reason.starts_with(local::io::kTimedOutPrefix)) reason = "canonicalize timed out after 3s";
    CORVANE_LOG_WARN(kTarget, "[Setup] source canonicalize pending id={} path={} reason={}", source.id, source.path,
                     reason);
    if (source.status != "pending") {
      source.status = "pending";
      changed = true;
    }
    ++pending;
    set_source_phase(registry, source.id, SourceCanonPhase::Pending);
    boot_e4_timing::phase_event("source_canonicalize_path",
                                "id=" + source.id + " outcome=pending reason=" + reason);
  }
  if (changed) {
    if (auto written = sources::write_sources_json_inner(*list, sources::SourcesWriteIntent::Normal); !written) {
      CORVANE_LOG_WARN(kTarget, "[Setup] failed persisting pending source status: {}", written.error().message);
    }
  }
  if (ready > 0) {
    CORVANE_LOG_INFO(kTarget, "[Setup] loaded {} library source path(s) from disk ({} canonicalized for jail, {} pending)",
                     list->size(), ready, pending);
  } else if (!list->empty()) {
    CORVANE_LOG_WARN(kTarget,
                     "[Setup] {} source path(s) configured but NONE canonicalized yet — jail empty until remount/rescan",
                     list->size());
  }
  phase.end(fmt::format("configured={} canonicalized={} pending={}", list->size(), ready, pending));
  CORVANE_LOG_INFO(kTarget, "[Setup] background source canonicalize finished configured={} canonicalized={} pending={}",
                   list->size(), ready, pending);
}

void register_and_spawn_canonicalize_background(std::shared_ptr<LibraryRuntime> library,
                                                runtime::BackgroundTasks& tasks,
                                                std::shared_ptr<app_state_lock::AppStateLock> state) {
  SourceCanonPhases& registry = library->core->source_canon;
  {
    std::lock_guard lock(registry.mutex);
    if (registry.background_started) return;
    registry.background_started = true;
  }
  auto list = sources::read_sources_json();
  if (!list) {
    CORVANE_LOG_WARN(kTarget, "[Setup] source canonicalize skipped — read failed: {}", list.error().message);
    return;
  }
  if (list->empty()) return;
  std::vector<std::string> ids;
  for (const auto& source : *list) ids.push_back(source.id);
  register_source_ids(registry, ids);
  auto started = tasks.spawn("source-canon", [library, state] {
    canonicalize_library_sources_for_jail(library->core->source_canon, *state);
  });
  if (!started) {
    // Without the thread the scans waiting on these sources would wait for ever: resolve them here.
    CORVANE_LOG_WARN(kTarget, "[Setup] background source canonicalize not started: {}", started.error().message);
    canonicalize_library_sources_for_jail(registry, *state);
  }
}

}  // namespace corvane::local_library::source_canonicalize
