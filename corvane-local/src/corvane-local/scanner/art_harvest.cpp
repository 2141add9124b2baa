#include "corvane-local/scanner/art_harvest.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"
#include "corvane-local/paths.hpp"

namespace corvane::local::scanner::art_harvest {
namespace {

using FolderCache = PoisonMutex<std::map<std::string, FolderSidecarState>>;

// FOLDER_SIDECAR_CACHE: created on first record or lookup, never by a clear.
std::mutex creation_mutex;
std::unique_ptr<FolderCache> folder_sidecar_cache;

FolderCache* cache(bool create) {
  std::lock_guard lock(creation_mutex);
  if (!folder_sidecar_cache && create) folder_sidecar_cache = std::make_unique<FolderCache>();
  return folder_sidecar_cache.get();
}

std::optional<std::string> folder_key(const std::filesystem::path& audio_path) {
  const std::filesystem::path parent = audio_path.parent_path();
  if (parent.empty()) return std::nullopt;
  std::string key = paths::canonical_path_key(paths::storage_path_string(parent));
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<FolderSidecarState> lookup(const std::filesystem::path& audio_path) {
  const auto key = folder_key(audio_path);
  if (!key) return std::nullopt;
  auto guard = cache(true)->lock();
  if (guard.was_poisoned()) return std::nullopt;
  const auto found = guard->find(*key);
  if (found == guard->end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool should_probe_folder_sidecar(const std::filesystem::path& audio_path) {
  return !lookup(audio_path).has_value();
}

bool folder_sidecar_known_found(const std::filesystem::path& audio_path) {
  return lookup(audio_path) == FolderSidecarState::Found;
}

void mark_folder_sidecar_state(const std::filesystem::path& audio_path, FolderSidecarState state) {
  const auto key = folder_key(audio_path);
  if (!key) return;
  auto guard = cache(true)->lock();
  if (guard.was_poisoned()) return;
  (*guard)[*key] = state;
}

void clear_scan_art_harvest_cache() {
  FolderCache* existing = cache(false);
  if (existing == nullptr) return;
  auto guard = existing->lock();
  if (guard.was_poisoned()) return;
  guard->clear();
}

bool folder_sidecar_cache_created() { return cache(false) != nullptr; }

}  // namespace corvane::local::scanner::art_harvest
