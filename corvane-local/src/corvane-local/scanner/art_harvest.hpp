#pragma once
// Per-scan memory of which folders have a sidecar cover, so tag reading lists each folder once.
// The memory is the scan session's (`ScanSession::folder_sidecars`), emptied when a scan starts.

#include <filesystem>
#include <map>
#include <string>

#include "common/poison_mutex.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}

namespace corvane::local::scanner::art_harvest {

enum class FolderSidecarState { Found, Absent };

// Folder key (the canonical key of the folder's stored path) -> what its probe found.
using FolderSidecars = PoisonMutex<std::map<std::string, FolderSidecarState>>;

bool should_probe_folder_sidecar(ScanSession& session, const std::filesystem::path& audio_path);
bool folder_sidecar_known_found(ScanSession& session, const std::filesystem::path& audio_path);
void mark_folder_sidecar_state(ScanSession& session, const std::filesystem::path& audio_path,
                               FolderSidecarState state);
void clear_scan_art_harvest_cache(ScanSession& session);

}  // namespace corvane::local::scanner::art_harvest
