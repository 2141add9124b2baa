#include "corvane-local/scanner/art_harvest.hpp"

#include <optional>
#include <string>

#include "corvane-local/paths.hpp"
#include "corvane-local/scanner/session.hpp"

namespace corvane::local::scanner::art_harvest {
namespace {

std::optional<std::string> folder_key(const std::filesystem::path& audio_path) {
  const std::filesystem::path parent = audio_path.parent_path();
  if (parent.empty()) return std::nullopt;
  std::string key = paths::canonical_path_key(paths::storage_path_string(parent));
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<FolderSidecarState> lookup(ScanSession& session, const std::filesystem::path& audio_path) {
  const auto key = folder_key(audio_path);
  if (!key) return std::nullopt;
  auto guard = session.folder_sidecars.lock();
  if (guard.was_poisoned()) return std::nullopt;
  const auto found = guard->find(*key);
  if (found == guard->end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool should_probe_folder_sidecar(ScanSession& session, const std::filesystem::path& audio_path) {
  return !lookup(session, audio_path).has_value();
}

bool folder_sidecar_known_found(ScanSession& session, const std::filesystem::path& audio_path) {
  return lookup(session, audio_path) == FolderSidecarState::Found;
}

void mark_folder_sidecar_state(ScanSession& session, const std::filesystem::path& audio_path,
                               FolderSidecarState state) {
  const auto key = folder_key(audio_path);
  if (!key) return;
  auto guard = session.folder_sidecars.lock();
  if (guard.was_poisoned()) return;
  (*guard)[*key] = state;
}

void clear_scan_art_harvest_cache(ScanSession& session) {
  auto guard = session.folder_sidecars.lock();
  if (guard.was_poisoned()) return;
  guard->clear();
}

}  // namespace corvane::local::scanner::art_harvest
