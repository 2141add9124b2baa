#pragma once
// Per-scan memory of which folders have a sidecar cover, so tag reading lists each folder once.

#include <filesystem>

namespace corvane::local::scanner::art_harvest {

enum class FolderSidecarState { Found, Absent };

bool should_probe_folder_sidecar(const std::filesystem::path& audio_path);
bool folder_sidecar_known_found(const std::filesystem::path& audio_path);
void mark_folder_sidecar_state(const std::filesystem::path& audio_path, FolderSidecarState state);
// Empties the cache; one never created stays uncreated.
void clear_scan_art_harvest_cache();
// Whether the cache exists yet.
bool folder_sidecar_cache_created();

}  // namespace corvane::local::scanner::art_harvest
