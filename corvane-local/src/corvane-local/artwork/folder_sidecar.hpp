#pragma once
// Cover images lying beside the music (folder.jpg, cover.png, ...) or in an art sub-folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane-local/artwork/candidate.hpp"
#include "common/result.hpp"

namespace corvane::local::scanner::warn_session {
struct WarnSession;
}

namespace corvane::local::artwork::folder_sidecar {

// The file's folder; for a disc folder (CD1, Disc 2) its parent first, then the disc folder.
std::vector<std::filesystem::path> album_art_lookup_dirs(const std::filesystem::path& audio_path);
std::optional<std::filesystem::path> find_named_sidecar_in_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_best_sidecar_in_dir(const std::filesystem::path& dir);
// Reads the best sidecar whose resolved path lies inside one of `library_roots` (the library's
// folders); a sidecar linked to a file elsewhere is passed over with a warning in `warnings`.
// With `folder_names`, every name in the file's own folder as a walk listed it, that folder is
// not listed again.
Result<std::optional<ArtworkCandidate>> probe_folder_sidecar_art(
    const std::filesystem::path& audio_path, const std::vector<std::filesystem::path>& library_roots,
    scanner::warn_session::WarnSession& warnings, const std::vector<std::string>* folder_names = nullptr);
// Reads no image: may be true for an image the probe then rejects.
bool folder_sidecar_exists_for_track(const std::filesystem::path& audio_path);

}  // namespace corvane::local::artwork::folder_sidecar
