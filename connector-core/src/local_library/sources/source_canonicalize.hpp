#pragma once
// The library's source folders in canonical form for the playback jail: at start every
// configured source is registered and resolved, one after another on a blocking thread with a
// time limit; each canonical folder joins the application state's jail roots, and a source that
// does not resolve (a sleeping share, a missing folder) is marked "pending" in the sources
// file. A scan started early waits here until each of its sources has settled.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/background_tasks.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_library {
struct LibraryRuntime;
}

namespace corvane::local_library::source_canonicalize {

inline constexpr std::chrono::seconds kResolveLimit{3};

enum class SourceCanonPhase : std::uint8_t { Queued, Canonicalizing, Ready, Pending };
inline bool is_settled(SourceCanonPhase phase) {
  return phase == SourceCanonPhase::Ready || phase == SourceCanonPhase::Pending;
}

// Where each configured source stands; one per library owner.
struct SourceCanonPhases {
  std::mutex mutex;  // guards phases, background_started
  std::condition_variable changed;
  std::map<std::string, SourceCanonPhase> phases;
  bool background_started = false;
};

void register_source_ids(SourceCanonPhases& registry, const std::vector<std::string>& ids);
void set_source_phase(SourceCanonPhases& registry, const std::string& id, SourceCanonPhase phase);
std::optional<SourceCanonPhase> source_phase(SourceCanonPhases& registry, const std::string& id);
// Returns once every id is settled or not registered.
void wait_for_source_canonicalize(SourceCanonPhases& registry, const std::vector<std::string>& ids);

// Appends the path unless an equal one (component-wise, case kept) is already a root.
void append_canonical_jail_path(app_state_lock::AppStateLock& state, std::filesystem::path path);
// The background body: resolves every configured source and records the outcome.
void canonicalize_library_sources_for_jail(SourceCanonPhases& registry, app_state_lock::AppStateLock& state);
// Once per library owner: registers the configured sources and starts the body on a thread
// `tasks` owns. Each source's resolve has its time limit, so the owner's join waits at most that
// long per source.
void register_and_spawn_canonicalize_background(std::shared_ptr<LibraryRuntime> library,
                                                runtime::BackgroundTasks& tasks,
                                                std::shared_ptr<app_state_lock::AppStateLock> state);

}  // namespace corvane::local_library::source_canonicalize
